// Job registry, the work-directory sweep, failure retention and the public error text.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "backend/project/profile_loader.hpp"
#include "backend/service/jobs.hpp"
#include "backend/support/log.hpp"
#include "support/fixtures.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks the job registry against real directories under a temporary root made for each test that
// needs one. settings_in builds the settings and both work folders, and a registry made from them
// creates work directories and then registers outputs in them. Expiry is tested by back-dating
// files or by handing the cleanup calls a time in the future, so only the background loop test
// really waits. The retention tests feed one fixed failure record through the registry and compare
// folders, error.json and captured log lines. A log capture has to exist before the call whose
// lines it checks.
ServiceSettings settings_in(const TempDir& root, bool retain = false) {
    ServiceSettings s;
    s.tmp_dir = root / "tmp";
    s.failed_tmp_dir = root / "tmp_failed";
    s.retain_failed_files = retain;
    // Both folders exist before a registry is built, so a test that needs one missing or blocked
    // removes it itself afterwards.
    fs::create_directories(s.tmp_dir);
    fs::create_directories(s.failed_tmp_dir);
    return s;
}

// Back-dates the modification time, which the sweeps of unregistered and retained directories go
// by. Call it after the directory has been filled, since adding an entry sets the directory's time
// to now again. The cast is needed because a duration in fractional seconds does not convert to
// the file clock's ticks by itself.
void set_age(const fs::path& path, double seconds_old) {
    auto when = std::chrono::file_clock::now() -
                std::chrono::duration_cast<std::chrono::file_clock::duration>(std::chrono::duration<double>(seconds_old));
    fs::last_write_time(path, when);
}

TEST(JobIdTest, ThirtyTwoLowercaseHexDigitsOfAVersionFourUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_job_id();
        // 12 digits, the version digit 4, 3 digits, the variant digit (8, 9, a or b) and 15 digits
        // make 32. regex_match has to cover the whole string, so dashes, capitals or extra
        // characters fail.
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A generator state kept in the process would be copied by fork (a pre-forking server, a restarted
// child): both copies would then hand out the same "secret" ids.
TEST(JobIdTest, AForkedProcessDrawsIdsOfItsOwn) {
    (void)new_job_id();  // any per-process state exists before the fork
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only draws an id, writes it and leaves through _exit, so it never goes on to run
    // the remaining tests or the exit handlers it inherited.
    if (child == 0) {
        std::string id = new_job_id();
        ssize_t ignored = ::write(pipe_fds[1], id.data(), id.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Drawn after the fork, like the child's: a generator state copied by the fork would give both
    // sides the same next id.
    std::string parent_id = new_job_id();
    std::string child_id(32, '\0');
    // The parent has closed its own write end, so a child that dies without writing gives end of
    // file and a failed assertion here instead of a read that blocks for ever.
    ASSERT_EQ(::read(pipe_fds[0], child_id.data(), child_id.size()), 32);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(parent_id, child_id);
}

TEST(JobRegistryTest, JobLivesForTheCleanupAgeThenGoesWithItsDirectory) {
    TempDir root;
    JobRegistry jobs(settings_in(root));
    std::string id = new_job_id();
    fs::path workdir = jobs.create_workdir(id);
    testing::write_file(workdir / "out-U1.3mf", "zip");
    jobs.register_job(id, workdir / "out-U1.3mf");
    // The passes below are timed from the registry's own creation time, which keeps the boundary
    // exact however slowly the test runs.
    double created = jobs.get_job(id)->created_at;
    EXPECT_EQ(jobs.get_job(id)->output_path, workdir / "out-U1.3mf");
    EXPECT_FALSE(jobs.get_job("0123").has_value());
    // An id whose directory already exists is an error, so two jobs cannot end up sharing one
    // directory.
    EXPECT_THROW(jobs.create_workdir(id), fs::filesystem_error);

    // The limit is inclusive: at exactly 300 s the job and its files stay, and at 300.5 s both go.
    jobs.cleanup_pass(created + 300);
    EXPECT_TRUE(jobs.get_job(id).has_value());
    EXPECT_TRUE(fs::exists(workdir));

    jobs.cleanup_pass(created + 300.5);
    EXPECT_FALSE(jobs.get_job(id).has_value());
    EXPECT_FALSE(fs::exists(workdir));
}

// A downloaded job (DELETE_AFTER_DOWNLOAD) is no longer offered at once, survives no restart, and its output
// goes in the first pass past the grace the transfer under way has to open it; its bytes count until then.
TEST(JobRegistryTest, DownloadedJobGoesAfterTheGraceAndIsNotRecovered) {
    TempDir root;
    const ServiceSettings settings = settings_in(root);
    JobRegistry jobs(settings);
    const std::string id = new_job_id();
    const fs::path workdir = jobs.create_workdir(id);
    testing::write_file(workdir / "out-U1.3mf", std::string(1000, 'z'));
    jobs.register_job(id, workdir / "out-U1.3mf");
    // Taken just before the download is reported, so the grace really starts at this moment or
    // slightly later. The 5 s margins on both sides of the limit absorb that difference.
    const double at = wall_seconds();

    jobs.downloaded(id);
    jobs.downloaded(id);  // a second download that found it too
    EXPECT_FALSE(jobs.get_job(id).has_value());
    // The job is hidden from get_job, yet its 1000 bytes still occupy the disk and stay in the
    // total until the pass that deletes them.
    EXPECT_EQ(jobs.stored_bytes(), 1000u);
    EXPECT_TRUE(fs::exists(workdir / "out-U1.3mf"));

    // The name begins with the finished job's id, so a removal that matched by prefix would
    // wrongly take this directory too.
    const fs::path again = jobs.create_workdir(id + "x");  // another directory is untouched
    jobs.cleanup_pass(at + DOWNLOADED_OUTPUT_GRACE_SECONDS - 5);
    EXPECT_TRUE(fs::exists(workdir / "out-U1.3mf"));
    jobs.cleanup_pass(at + DOWNLOADED_OUTPUT_GRACE_SECONDS + 5);
    EXPECT_FALSE(fs::exists(workdir));
    EXPECT_EQ(jobs.stored_bytes(), 0u);
    EXPECT_TRUE(fs::exists(again));
    jobs.downloaded(id);  // gone: nothing to do

    // A restart neither offers a downloaded job again nor keeps its output.
    const std::string other = new_job_id();
    const fs::path other_dir = jobs.create_workdir(other);
    testing::write_file(other_dir / "out-U1.3mf", "zip");
    jobs.register_job(other, other_dir / "out-U1.3mf");
    jobs.downloaded(other);
    // A second registry over the same folders plays the restarted process. Its recover call counts
    // no job and removes the downloaded one's directory.
    JobRegistry restarted(settings);
    EXPECT_EQ(restarted.recover(wall_seconds()), 0u);
    EXPECT_FALSE(restarted.get_job(other).has_value());
    EXPECT_FALSE(fs::exists(other_dir));
}

TEST(JobRegistryTest, JobWithoutItsOutputIsDroppedAndItsDirectorySweptAsAnOrphanInTheSamePass) {
    TempDir root;
    JobRegistry jobs(settings_in(root));
    std::string id = new_job_id();
    fs::path workdir = jobs.create_workdir(id);
    // The registered output is never written, so the job has a directory but no file to offer.
    jobs.register_job(id, workdir / "gone.3mf");
    log::Capture capture;
    // At 301 s both the job and its directory are past the 300 s limit. One pass has to drop the
    // job first, because a directory that still belongs to a registered job is spared by the
    // orphan sweep.
    jobs.cleanup_pass(jobs.get_job(id)->created_at + 301);
    EXPECT_FALSE(jobs.get_job(id).has_value());
    EXPECT_FALSE(fs::exists(workdir));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"plyv INFO cleanup: removed orphaned workdir " + id});
}

// Each entry differs from the removed one in a single respect: young-orphan is too recent,
// registered is old but owned by a job, and loose-file is old but not a directory.
TEST(JobRegistryTest, OrphanSweepRemovesOldUnregisteredDirectoriesOnlyAndNamesThem) {
    TempDir root;
    JobRegistry jobs(settings_in(root));
    fs::path old_orphan = jobs.create_workdir("oldorphan");
    fs::path young_orphan = jobs.create_workdir("youngorphan");
    fs::path registered = jobs.create_workdir("registered");
    jobs.register_job("registered", registered / "x.3mf");
    testing::write_file(root / "tmp" / "loose-file", "never touched");
    set_age(old_orphan, 301);
    set_age(registered, 10000);
    set_age(root / "tmp" / "loose-file", 10000);

    log::Capture capture;
    // Runs the orphan sweep alone, without the expiry of jobs, so the registration is what
    // protects the 10000 s old directory.
    jobs.cleanup_tmp_dir(wall_seconds());
    EXPECT_FALSE(fs::exists(old_orphan));
    EXPECT_TRUE(fs::exists(young_orphan));
    EXPECT_TRUE(fs::exists(registered));
    EXPECT_TRUE(fs::exists(root / "tmp" / "loose-file"));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"plyv INFO cleanup: removed orphaned workdir oldorphan"});
}

TEST(JobRegistryTest, RetainedFailuresExpireAfterTheirOwnAgeSilently) {
    TempDir root;
    ServiceSettings s = settings_in(root);
    // 604800 s is 7 days of 86400 s, separate from the 300 s that apply to work directories.
    s.failed_cleanup_after_seconds = 604800;
    JobRegistry jobs(s);
    fs::create_directories(root / "tmp_failed" / "1-old");
    fs::create_directories(root / "tmp_failed" / "2-recent");
    testing::write_file(root / "tmp_failed" / "loose-file", "kept");
    set_age(root / "tmp_failed" / "1-old", 604801);
    // 800 s short of the limit. The age comes from the modification time and not from the number
    // in front of the name: read as a time stamp, the 2 would make this folder decades old.
    set_age(root / "tmp_failed" / "2-recent", 604000);
    set_age(root / "tmp_failed" / "loose-file", 10000000);
    log::Capture capture;
    jobs.cleanup_failed_dir(wall_seconds());
    EXPECT_FALSE(fs::exists(root / "tmp_failed" / "1-old"));
    EXPECT_TRUE(fs::exists(root / "tmp_failed" / "2-recent"));
    EXPECT_TRUE(fs::exists(root / "tmp_failed" / "loose-file"));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(JobRegistryTest, CleanupLoopOutlivesAFailingSweep) {
    TempDir root;
    ServiceSettings s = settings_in(root);
    JobRegistry jobs(s);
    fs::remove_all(s.tmp_dir);  // every sweep now fails listing it
    log::Capture capture;
    // Declared after the registry and the capture, so it is destroyed before both of them.
    CleanupLoop loop(jobs, std::chrono::milliseconds(5));
    auto wait_for = [](auto condition) {
        // Polls up to 1000 times at 5 ms, about 5 s at the least, and returns as soon as the
        // condition holds. The condition is checked once more at the end, so a late success still
        // counts.
        for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    ASSERT_TRUE(wait_for([&] {
        for (const auto& line : capture.lines()) {
            if (line.starts_with("plyv ERROR cleanup sweep failed: ")) return true;
        }
        return false;
    }));
    // Also brings back the missing work folder, so the next sweep can list it.
    fs::create_directories(s.tmp_dir / "orphan");
    // A sweep that runs between these two lines sees a brand-new directory and leaves it. Only
    // once it is 1000 s old, over the 300 s limit, may the loop take it.
    set_age(s.tmp_dir / "orphan", 1000);
    // The test calls no cleanup itself, so the removal proves the loop went on after its failed
    // sweeps.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(s.tmp_dir / "orphan"); }));
}

// One fixed failure for all retention tests; only the id and the directory vary. The accented
// letter, the unsorted keys and the empty object nested in a list are there to exercise the JSON
// writer.
FailedWork failure_in(const fs::path& workdir, const std::string& id) {
    FailedWork f;
    f.job_id = id;
    f.workdir = workdir;
    f.endpoint = "/api/convert";
    f.filename = "Benchy.3mf";
    f.reference_profile = "u1-0.20";
    f.detail = "profil illisible: é";
    f.error_type = "ProfileLoadError";
    f.request_meta = json::parse(R"({"slot_map": {"1": 0, "0": 2}, "apply_rules": true, "clamp_speeds": false,
                                     "insert_swap_pauses": false, "preserve_color_painting": true, "extra": [1.5, {}]})");
    return f;
}

TEST(RetentionTest, ErrorJsonHasSortedKeysTwoBlankIndentAndEscapedText) {
    const std::string expected =
        "{\n"
        "  \"detail\": \"profil illisible: \\u00e9\",\n"
        "  \"endpoint\": \"/api/convert\",\n"
        "  \"error_type\": \"ProfileLoadError\",\n"
        "  \"filename\": \"Benchy.3mf\",\n"
        "  \"job_id\": \"abc\",\n"
        "  \"reference_profile\": \"u1-0.20\",\n"
        "  \"request_meta\": {\n"
        "    \"apply_rules\": true,\n"
        "    \"clamp_speeds\": false,\n"
        "    \"extra\": [\n"
        "      1.5,\n"
        "      {}\n"
        "    ],\n"
        "    \"insert_swap_pauses\": false,\n"
        "    \"preserve_color_painting\": true,\n"
        "    \"slot_map\": {\n"
        "      \"0\": 2,\n"
        "      \"1\": 0\n"
        "    }\n"
        "  },\n"
        "  \"retained_at\": 1700000000\n"
        "}";
    // The directory need not exist and its path does not show up in the text. Keys are sorted at
    // every level, so slot_map puts "0" before "1", and an empty object stays on one line.
    EXPECT_EQ(error_json_text(failure_in("/nowhere", "abc"), 1700000000), expected);
}

TEST(RetentionTest, RetentionOnMovesTheUploadBesideErrorJson) {
    TempDir root;
    JobRegistry jobs(settings_in(root, true));
    std::string id = new_job_id();
    fs::path workdir = jobs.create_workdir(id);
    testing::write_file(workdir / "Benchy.3mf", "upload bytes");
    log::Capture capture;
    double before = wall_seconds();
    jobs.retain_failed_workdir(failure_in(workdir, id));

    EXPECT_FALSE(fs::exists(workdir));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(root / "tmp_failed")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    std::string name = kept[0].filename().string();
    // The folder is named seconds-id. The id is plain hex without dashes, so the first dash is the
    // separator.
    auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos);
    std::int64_t seconds = std::stoll(name.substr(0, dash));
    EXPECT_EQ(name.substr(dash + 1), id);
    // The name holds whole seconds, so it may lie just below the fractional time taken before the
    // call; one second of slack covers that.
    EXPECT_GE(seconds, static_cast<std::int64_t>(before) - 1);
    EXPECT_EQ(testing::read_file(kept[0] / "Benchy.3mf"), "upload bytes");
    // Rebuilding the text with the seconds from the folder name shows that retained_at and the
    // name carry the same moment.
    EXPECT_EQ(testing::read_file(kept[0] / "error.json"), error_json_text(failure_in(workdir, id), seconds));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"plyv WARNING retained failed upload  file=Benchy.3mf  "
                                                        "reason=profil illisible: é"});
}

TEST(RetentionTest, RetentionOffDeletesAndAMissingDirectoryIsNothing) {
    TempDir root;
    JobRegistry jobs(settings_in(root, false));
    fs::path workdir = jobs.create_workdir("j1");
    testing::write_file(workdir / "a.3mf", "x");
    jobs.retain_failed_workdir(failure_in(workdir, "j1"));
    EXPECT_FALSE(fs::exists(workdir));
    EXPECT_TRUE(fs::is_empty(root / "tmp_failed"));

    JobRegistry retaining(settings_in(root, true));
    // Even with retention on, a directory that was never made leaves no folder and no lone
    // error.json behind.
    retaining.retain_failed_workdir(failure_in(root / "tmp" / "never-made", "j2"));
    EXPECT_TRUE(fs::is_empty(root / "tmp_failed"));
}

TEST(RetentionTest, FailedRetentionLogsAndFallsBackToDeleting) {
    TempDir root;
    ServiceSettings s = settings_in(root, true);
    fs::remove_all(s.failed_tmp_dir);
    // A plain file now sits where the retention folder should be, so nothing can be moved into it.
    testing::write_file(s.failed_tmp_dir, "a file blocks the retention folder");
    JobRegistry jobs(s);
    fs::path workdir = jobs.create_workdir("j3");
    log::Capture capture;
    jobs.retain_failed_workdir(failure_in(workdir, "j3"));
    EXPECT_FALSE(fs::exists(workdir));
    // Stops here if nothing was logged, since the next check reads the first entry. That entry
    // contains a line break, and only its first line is compared because the rest is the error's
    // own text.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("plyv ERROR failed to retain workdir " + workdir.string() + "\n"))
        << capture.lines()[0];
}

// A refusal is written for readers and goes as it is, whatever it holds; any other failure's text never reaches a
// client, however harmless it looks.
TEST(PublicRefusalTest, RefusalsPassAndOtherFailuresAreReplaced) {
    // 14 characters plus 300 make a path of 314, which must come through neither shortened nor
    // hidden.
    const std::string long_path = "/app/profiles/" + std::string(300, 'p');
    const Refusal missing = detail::public_refusal(project::ProfileNotFoundError("profile-file-missing", Json{{"path", long_path}}));
    EXPECT_EQ(missing.code, "profile-file-missing");
    EXPECT_EQ(missing.kind, RefusalKind::not_found);
    EXPECT_EQ(missing.message(Language::en), long_path);
    for (const std::string text : {"plateau trop petit", "cannot read /app/profiles/x.3mf", "Traceback (most recent call last)"}) {
        const Refusal hidden = detail::public_refusal(std::runtime_error(text));
        EXPECT_EQ(hidden.code, "conversion-failed") << text;
        EXPECT_EQ(hidden.kind, RefusalKind::server_data) << text;
        EXPECT_EQ(hidden.message(Language::fr), "échec de conversion") << text;
    }
    // The second argument picks the code that replaces the hidden text; without it the code is
    // conversion-failed, as above.
    const Refusal update = detail::public_refusal(std::runtime_error("x"), "update-failed");
    EXPECT_EQ(update.message(Language::fr), "echec de mise a jour");
    EXPECT_EQ(update.message(Language::en), "update failed");
}

}  // namespace
}  // namespace plyv::service
