// What survives a restart and what the disk holds: persisted jobs, start-up clean-up, the bounded work area.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/service/jobs.hpp"
#include "backend/service/recovery.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/service/work_area.hpp"
#include "backend/support/log.hpp"
#include "http/endpoint_support.hpp"
#include "support/throws.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_json;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::HttpResponse;
using testing::post_fixture;
using testing::TempDir;
using testing::SlotHolder;
using testing::TestService;

// These tests check what a restarted service recovers from disk and how the shared work area
// limits what gets written. Some drive JobRegistry, WorkArea and save_upload directly on a
// TempDir, where finished_job fakes a completed conversion; the others go through HTTP with a
// TestService. A restart is played by letting the first registry or service go out of scope and
// building another on the same folders, so the TempDir has to outlive both. Outcomes are read from
// folder listings, byte counts and the status behind each HttpError.
const char* const STANDARD = "0.20mm Standard";
const char* const SMALL = "plain/pyramid_vertexcolor.3mf";

// Points the three folders into the test's own TempDir and leaves the other settings at their
// defaults. The folders are created here because the tests put files straight into them.
ServiceSettings settings_in(const TempDir& root) {
    ServiceSettings s;
    s.tmp_dir = root / "tmp";
    s.failed_tmp_dir = root / "tmp_failed";
    s.rules_dir = root / "rules";
    for (const auto* dir : {&s.tmp_dir, &s.failed_tmp_dir, &s.rules_dir}) fs::create_directories(*dir);
    return s;
}

// A finished job as a killed run leaves it: output, record, and the upload not yet removed.
std::string finished_job(JobRegistry& jobs, const std::string& output_name = "out-U1.3mf") {
    std::string id = new_job_id();
    fs::path dir = jobs.create_workdir(id);
    testing::write_file(dir / "source.3mf", "upload bytes");
    testing::write_file(dir / output_name, "converted");
    jobs.register_job(id, dir / output_name);
    return id;
}

// The folder held a 12-byte upload and a 9-byte output before registration. Afterwards the upload
// is gone, job.json has appeared, and stored_bytes counts the output alone: 9, neither 21 nor the
// size of the record.
TEST(JobRecoveryTest, RegisteringKeepsOnlyTheOutputAndItsRecord) {
    TempDir root;
    JobRegistry jobs(settings_in(root));
    std::string id = finished_job(jobs);
    EXPECT_EQ(entries_of(root / "tmp" / id), (std::vector<std::string>{"job.json", "out-U1.3mf"}));
    EXPECT_EQ(jobs.stored_bytes(), 9u);
}

// Sets up one job that must survive and several folders that each have a different reason to go,
// then recovers them with a second registry. The times passed in are derived from registered_at,
// so the test needs no waiting.
TEST(JobRecoveryTest, ARestartedRegistryOffersUnexpiredJobsAndRemovesEverythingElse) {
    TempDir root;
    ServiceSettings s = settings_in(root);
    std::string kept, expired, no_output;
    double registered_at = 0;
    {
        JobRegistry before(s);
        kept = finished_job(before);
        // Read while the first registry is alive, since the later expiry checks are all reckoned
        // from this moment.
        registered_at = before.get_job(kept)->created_at;
        expired = finished_job(before);
        no_output = finished_job(before);
        fs::remove(root / "tmp" / no_output / "out-U1.3mf");
    }
    // A record that names a file outside its folder is not believed.
    const std::string escaping = new_job_id();
    fs::create_directories(root / "tmp" / escaping);
    testing::write_file(root / "tmp" / "secret.3mf", "not a job's");
    // The date lies far in the future, so age cannot be why this folder is dropped: only the
    // output path leading out of it can. The file it points at must stay where it is.
    testing::write_file(root / "tmp" / escaping / "job.json", R"({"output": "../secret.3mf", "created_at": 1e12})");
    // Work cut short: an upload being saved, a writer's temporary, a folder that is no job at all.
    const std::string cut_short = new_job_id();
    fs::create_directories(root / "tmp" / cut_short);
    testing::write_file(root / "tmp" / cut_short / "half.3mf", "partial");
    fs::create_directories(root / "tmp" / "match-x");
    testing::write_file(root / "tmp" / "loose-file", "files beside the folders are never touched");
    // The expired job's record says it is older than the job lifetime.
    testing::write_file(root / "tmp" / expired / "job.json",
                        R"({"output": "out-U1.3mf", "created_at": )" + std::to_string(registered_at - 301) + "}");

    // Built on the same folders but knowing no jobs until recover() reads their records. The log
    // capture starts after it, so the five lines counted below come from the recovery onwards.
    JobRegistry after(s);
    log::Capture capture;
    // One job is taken back. The expired one is 302 s old at this moment, the kept one 1 s.
    EXPECT_EQ(after.recover(registered_at + 1), 1u);
    ASSERT_TRUE(after.get_job(kept).has_value());
    EXPECT_EQ(after.get_job(kept)->output_path, root / "tmp" / kept / "out-U1.3mf");
    // The comparison allows only a few units in the last place, so the record must keep the time
    // at practically full double precision.
    EXPECT_DOUBLE_EQ(after.get_job(kept)->created_at, registered_at);
    EXPECT_EQ(after.stored_bytes(), 9u);
    for (const auto& gone : {expired, no_output, escaping, cut_short}) {
        EXPECT_FALSE(after.get_job(gone).has_value()) << gone;
        EXPECT_FALSE(fs::exists(root / "tmp" / gone)) << gone;
    }
    // Five folders are gone: the four in the loop above and match-x. The list is sorted, so the
    // expected order relies on job ids sorting before "loose-file".
    EXPECT_EQ(entries_of(root / "tmp"), (std::vector<std::string>{kept, "loose-file", "secret.3mf"}));
    EXPECT_EQ(capture.lines().size(), 5u);
    // The lifetime still runs from the first registration, not from the restart.
    after.cleanup_pass(registered_at + 300.5);
    EXPECT_FALSE(after.get_job(kept).has_value());
}

// The .tmp ending alone does not condemn a file: notes.tmp stays, while the dotted name built
// around speedy.yaml goes and the finished rule beside it is left alone.
TEST(JobRecoveryTest, InterruptedRuleWritesAreRemovedAtStart) {
    TempDir root;
    ServiceSettings s = settings_in(root);
    testing::write_file(s.rules_dir / ".speedy.yaml.0123abcd.tmp", "name: half");
    testing::write_file(s.rules_dir / "speedy.yaml", "name: Speedy\n");
    testing::write_file(s.rules_dir / "notes.tmp", "not ours");
    JobRegistry jobs(s);
    clean_after_restart(s, jobs);
    EXPECT_EQ(entries_of(s.rules_dir), (std::vector<std::string>{"notes.tmp", "speedy.yaml"}));
}

TEST(JobRecoveryTest, ADownloadSurvivesARestartOfTheService) {
    TempDir work;
    // PLYV_TMP places the jobs in a folder the test owns, so they are still there when the first
    // service has been destroyed.
    const testing::EnvList env = bundled_env({{"PLYV_TMP", (work / "tmp").string()}});
    std::string job_id, first_bytes;
    {
        TestService svc(env);
        HttpResponse r = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}});
        ASSERT_EQ(r.status, 200) << r.body;
        job_id = body_json(r)["job_id"];
        // Downloading does not use the job up: its folder is still complete in the next check, and
        // the same bytes must come back after the restart.
        first_bytes = svc.get("/api/download/" + job_id).body;
        EXPECT_EQ(entries_of(work / "tmp" / job_id), (std::vector<std::string>{"job.json", "pyramid_vertexcolor-U1.3mf"}));
    }
    TestService restarted(env);
    HttpResponse again = restarted.get("/api/download/" + job_id);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first_bytes);
}

TEST(WorkAreaTest, ReservationsAndStoredOutputsShareTheCapacity) {
    TempDir root;
    JobRegistry jobs(settings_in(root));
    // The area receives the registry while it is still empty. The job finished later must count
    // all the same, so stored bytes are looked up at the time of a reservation.
    WorkArea area(root / "tmp", 100, jobs);
    auto first = area.reserve(60);
    try {
        // 60 + 50 = 110 is over the capacity of 100. The refusal is a temporary one, 503 with a
        // retry delay, because the space comes back when others finish.
        area.reserve(50);
        ADD_FAILURE() << "reserved past the capacity";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 503);
        EXPECT_EQ(std::string(e.what()), WORK_AREA_FULL);
        EXPECT_EQ(e.retry_after_seconds, BUSY_RETRY_AFTER_SECONDS);
    }
    first.release();
    EXPECT_EQ(area.reserved_bytes(), 0u);
    finished_job(jobs);  // nine bytes stored
    // 9 stored + 91 reserved = 100: filling the capacity exactly is allowed, and a single byte
    // more is refused.
    auto most = area.reserve(91);
    EXPECT_REFUSAL(area.reserve(1), HttpError, "work-area-full", WORK_AREA_FULL);
    // Assigning an empty reservation over a live one gives its bytes back, just as release() did
    // above.
    most = WorkArea::Reservation();
    EXPECT_EQ(area.reserved_bytes(), 0u);
    // A disk that lacks the bytes is a full disk, whatever the setting allows.
    WorkArea roomy(root / "tmp", UINT64_MAX, jobs);
    try {
        // Half the 64-bit range stays under the configured capacity even with the nine stored
        // bytes added, so only the disk can refuse it. The answer is 507 instead of 503, and the
        // failed attempt leaves nothing reserved.
        roomy.reserve(UINT64_MAX / 2);
        ADD_FAILURE() << "reserved more than the disk holds";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 507);
        EXPECT_EQ(std::string(e.what()), DISK_FULL);
    }
    EXPECT_EQ(roomy.reserved_bytes(), 0u);
}

TEST(WorkAreaTest, AFullWorkAreaRefusesUploadsWith503AndKeepsNothing) {
    // With a capacity of zero the first byte is already too much. The folder is checked after all
    // three endpoints, so a leftover from any of them would show.
    TestService svc(bundled_env({{"MAX_WORK_MB", "0"}}));
    for (const char* path : {"/api/convert", "/api/suggest-profile", "/api/rules/test-match"}) {
        HttpResponse r = post_fixture(svc, path, SMALL, {{"reference_profile", STANDARD}});
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(detail_of(r), WORK_AREA_FULL);
        EXPECT_EQ(r.header("Retry-After"), std::to_string(BUSY_RETRY_AFTER_SECONDS));
    }
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
}

TEST(WorkAreaTest, ABusyRefusalRemovesItsUploadAtOnce) {
    // Declared before the service because the route captures this object, which must therefore be
    // destroyed after it.
    SlotHolder slot;
    TestService svc(bundled_env({{"MAX_CONCURRENT_CONVERSIONS", "1"}, {"CONVERSION_WAIT_SECONDS", "0"}}), slot.routes());
    ASSERT_TRUE(slot.hold(svc));
    HttpResponse busy = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}});
    // Released before the checks: the held request's worker blocks until then. Its own 200,
    // checked last, shows that the refusal did not disturb the conversion slot's holder.
    const int held = slot.release();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(detail_of(busy), "serveur occupé — réessayez dans quelques instants");
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(held, 200);
}

// A reader that hands out the same bytes until told otherwise.
struct EndlessReader : UploadReader {
    std::string chunk = std::string(64 * 1024, 'x');
    // Never returns an empty view, so the upload has no natural end and saving can only stop
    // through an error or a limit. Each view is at most 64 KiB and points into chunk, which lives
    // as long as the reader.
    std::string_view read(std::size_t max_bytes) override { return std::string_view(chunk).substr(0, max_bytes); }
};

TEST(DiskFullTest, AFullDiskIs507WithoutAServerPath) {
    TempDir dir;
    // /dev/full fails every write with ENOSPC; the link keeps the device itself out of the clean-up.
    fs::create_symlink("/dev/full", dir / "u.3mf");
    EndlessReader reader;
    try {
        save_upload(reader, dir / "u.3mf", 1ull << 30);
        ADD_FAILURE() << "saved onto a full disk";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 507);
        EXPECT_EQ(std::string(e.what()), DISK_FULL);
    }
    // The clean-up after the failed save may remove the link but must not follow it to the device.
    EXPECT_TRUE(fs::exists("/dev/full"));

    // A failure that is not about space stays a 400, and its text gives the system's reason
    // without the path.
    try {
        save_upload(reader, dir / "missing" / "u.3mf", 100);
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 400);
        EXPECT_EQ(std::string(e.what()), "échec d'enregistrement: No such file or directory");
    }
    // The two messages differ only in the reason at their end, so the text of a plain
    // runtime_error is enough to tell a full disk from other write failures.
    EXPECT_TRUE(is_out_of_space(std::runtime_error("cannot write /x/out.3mf: No space left on device")));
    EXPECT_FALSE(is_out_of_space(std::runtime_error("cannot write /x/out.3mf: Permission denied")));
}

}  // namespace
}  // namespace plyv::service
