// What the servers of a fleet share: job records and request windows in a real Redis, outputs on one folder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backend/service/redis_jobs.hpp"
#include "backend/service/shared_outputs.hpp"
#include "backend/service/shared_store.hpp"
#include "support/redis_server.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock seconds with a fraction, the form in which the tests below hand the current time to
// put_job and the sweeps. A lifetime as short as 0.05 s still means something in it.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Each test gets its own Redis, and every store built here connects to it as a separate object.
// Two stores in one test therefore play two servers: whatever one learns from the other has to
// pass through Redis.
class SharedStoreTest : public ::testing::Test {
protected:
    // A skip here returns before redis is set and GoogleTest then doesn't run the test body, so
    // the bodies can use the pointer without checking it.
    void SetUp() override {
        if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh)";
        redis = std::make_unique<testing::RedisServer>();
    }
    std::unique_ptr<SharedStore> store() {
        // The "plyv:" prefix is part of each real key, which is why the raw clients below ask for
        // "plyv:job:job1" and not "job1".
        return std::make_unique<SharedStore>(redis::parse_url(redis->url()), "plyv:",
                                             redis::Options{200ms, 500ms, 0ms});
    }
    std::unique_ptr<testing::RedisServer> redis;
};

TEST_F(SharedStoreTest, AJobOneServerRecordsIsReadByAnotherUntilItExpires) {
    auto a = store();
    auto b = store();
    double now = now_s();
    a->put_job("job1", {"/shared/job1/out.3mf", now - 100, 1234}, 300, now);
    auto seen = b->get_job("job1");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->output_path, "/shared/job1/out.3mf");
    EXPECT_DOUBLE_EQ(seen->created_at, now - 100);
    EXPECT_EQ(seen->size_bytes, 1234u);
    // The key lives as long as the job has left, not a full lifetime from now.
    std::int64_t ttl = redis->client().pttl("plyv:job:job1");
    // Created 100 s ago with a 300 s lifetime, the job has 200 s left, so at most 200000 ms. The
    // lower bound leaves one second for the calls made since the write.
    EXPECT_GT(ttl, 199000);
    EXPECT_LE(ttl, 200000);

    a->put_job("old", {"/shared/old/out.3mf", now - 301, 1}, 300, now);  // already expired: never written
    EXPECT_EQ(b->get_job("old"), std::nullopt);
    // Redis answers -2 for a key that does not exist and -1 for one without an expiry. This shows
    // the record was never stored, which the empty get_job alone would not prove.
    EXPECT_EQ(redis->client().pttl("plyv:job:old"), -2);
    EXPECT_EQ(b->get_job("nobody"), std::nullopt);

    a->put_job("brief", {"/shared/brief/out.3mf", now, 1}, 0.05, now);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->get_job("brief"), std::nullopt);

    // Written past the store to plant a record that can't be parsed. It must read as no job rather
    // than throw to the caller.
    redis->client().set("plyv:job:garbled", "{not json");
    EXPECT_EQ(b->get_job("garbled"), std::nullopt);
}

TEST_F(SharedStoreTest, JobsFinishedWhileRedisIsAwayWaitAndAreRecordedWhenItIsBack) {
    auto a = store();
    auto b = store();
    // Only a probes in the background. For b, the test looks at availability right after calls
    // that failed or succeeded.
    a->start_probe(20ms);
    EXPECT_TRUE(a->available());
    redis->stop();
    double now = now_s();
    // With Redis stopped, put_job must not throw: the conversion is already finished, so the
    // record waits in a's memory and counts as pending.
    a->put_job("during", {"/shared/during/out.3mf", now, 10}, 300, now);
    EXPECT_FALSE(a->available());
    EXPECT_EQ(a->pending_jobs(), 1u);
    ASSERT_TRUE(a->get_job("during"));  // the server that holds it still serves it
    // The record exists only inside a, so b can't tell whether the job exists. It has to throw,
    // because an empty result would mean "not found".
    EXPECT_THROW(b->get_job("during"), redis::RedisUnavailable);
    EXPECT_THROW(b->count_request("client", 60), redis::RedisUnavailable);
    EXPECT_FALSE(b->available());

    redis->start();
    // Waits at most 200 x 10 ms, about 2 s, for both the drained queue and the availability flag,
    // as either may change first. Running out of time is reported by the checks that follow.
    for (int i = 0; i < 200 && (a->pending_jobs() > 0 || !a->available()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(a->available());
    EXPECT_EQ(a->pending_jobs(), 0u);
    auto seen = b->get_job("during");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->output_path, "/shared/during/out.3mf");
    EXPECT_TRUE(b->available());
}

TEST_F(SharedStoreTest, RequestWindowsAreCountedTogetherAndSeparatelyPerClient) {
    auto a = store();
    auto b = store();
    EXPECT_EQ(a->count_request("203.0.113.9", 60).count, 1);
    EXPECT_EQ(b->count_request("203.0.113.9", 60).count, 2);
    EXPECT_EQ(a->count_request("203.0.113.9", 60).count, 3);
    redis::Counter other = b->count_request("2001:db8::1", 60);
    EXPECT_EQ(other.count, 1);
    // A first request opens a full 60 s window, so nearly 60000 ms must remain. A window shared
    // with the other client would also have given a count above 1.
    EXPECT_GT(other.ttl_ms, 59000);
}

TEST_F(SharedStoreTest, SweepLockGoesToOneServerAtATime) {
    auto a = store();
    auto b = store();
    // The second argument names the holder, and unlock needs the same name to release. The 5 s
    // limit is far longer than these calls take, so b gets in at the end through a's unlock, not
    // through expiry.
    EXPECT_TRUE(a->try_lock("sweep", "a", 5s));
    EXPECT_FALSE(b->try_lock("sweep", "b", 5s));
    b->unlock("sweep", "b");  // not held by b: a keeps it
    EXPECT_FALSE(b->try_lock("sweep", "b", 5s));
    a->unlock("sweep", "a");
    EXPECT_TRUE(b->try_lock("sweep", "b", 5s));
}

// Declared ahead because the next test uses both helpers before their definitions.
void write_bytes(const fs::path& path, std::size_t size, char fill);
void age_by(const fs::path& path, double seconds);

// A server sweeps only while it holds the fleet's lock; while another holds it, expired files wait.
TEST_F(SharedStoreTest, SweepWaitsWhileAnotherServerHoldsTheLock) {
    testing::TempDir shared;
    fs::create_directories(shared / "old");
    write_bytes(shared / "old" / "out.3mf", 10, 'a');
    // Only the file is aged, well past 300 + 60 s; the folder itself keeps its fresh time. The
    // sweep must judge a job by its output, or this folder would stay.
    age_by(shared / "old" / "out.3mf", 1000);
    SharedOutputs outputs(shared.path(), 300, 60);
    auto holder = store();
    auto sweeper = store();
    SharedSweepLoop loop(*sweeper, outputs, std::chrono::hours(1));  // only the calls below sweep

    ASSERT_TRUE(holder->try_lock("sweep", "other-server", 10s));
    EXPECT_FALSE(loop.sweep_once(now_s()));
    EXPECT_TRUE(fs::exists(shared / "old"));
    holder->unlock("sweep", "other-server");
    EXPECT_TRUE(loop.sweep_once(now_s()));
    EXPECT_FALSE(fs::exists(shared / "old"));
    EXPECT_TRUE(holder->try_lock("sweep", "other-server", 10s));  // the sweeper let go when done

    redis->stop();
    EXPECT_FALSE(loop.sweep_once(now_s()));  // no lock to be had: nobody sweeps
}

// Writes in 64 KiB chunks and cuts the last one to what is left: a size of 10 gives one 10-byte
// write, 24 MiB gives 384 full ones.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 16, fill);
    for (std::size_t done = 0; done < size; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
}

// Uses the filesystem's own clock, whose epoch may differ from the system clock's. Call it after
// the last write, since a later write would make the time fresh again.
void age_by(const fs::path& path, double seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                                        std::chrono::duration<double>(seconds)));
}

// A reader polling the published name sees no file or the whole file, never a part of it.
TEST(SharedOutputsTest, PublishedFilesAppearWholeOrNotAtAll) {
    testing::TempDir work, shared;
    // 24 MiB, large enough that a file written directly under its final name would be visible
    // half-filled to the polling reader.
    constexpr std::size_t size = 24 << 20;
    write_bytes(work / "out.3mf", size, 'x');
    SharedOutputs outputs(shared.path(), 300, 60);
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, whole{0};
    std::thread reader([&] {
        while (!done) {
            for (int j = 0; j < 4; ++j) {
                // Before publication the file is simply missing, which is an expected state here.
                // The error_code form keeps that from throwing, and an exception leaving the
                // thread would end the whole program.
                std::error_code ec;
                auto n = fs::file_size(shared / ("job" + std::to_string(j)) / "out.3mf", ec);
                if (ec) continue;
                if (n == size) ++whole;
                else ++partial;
            }
        }
    });
    for (int j = 0; j < 4; ++j) {
        fs::path published = outputs.publish("job" + std::to_string(j), work / "out.3mf");
        EXPECT_EQ(published, shared / ("job" + std::to_string(j)) / "out.3mf");
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    // Without this, a reader that never saw a file would pass the check for partial ones too.
    EXPECT_GT(whole.load(), 0);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(testing::read_file(shared / ("job" + std::to_string(j)) / "out.3mf").size(), size);
        std::size_t names = 0;
        // The iterator also lists names starting with a dot, so a leftover temporary would raise
        // the count to 2.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared / ("job" + std::to_string(j)))) ++names;
        EXPECT_EQ(names, 1u);  // no temporary left beside it
    }
    EXPECT_THROW(outputs.publish("missing", work / "nope.3mf"), fs::filesystem_error);
}

TEST(SharedOutputsTest, SweepRemovesOnlyWhatNoDownloadCanStillNeed) {
    testing::TempDir shared;
    // A folder falls due at 300 + 60 = 360 s, so the cases sit 5 s on either side: 355 s stays and
    // 365 s goes.
    const double lifetime = 300, grace = 60;
    struct Case {
        const char* job;
        const char* file;
        double age;
        bool removed;
    };
    const Case cases[] = {
        {"fresh", "out.3mf", 10, false},
        {"expired-in-grace", "out.3mf", lifetime + grace - 5, false},  // a download may have just looked it up
        {"expired", "out.3mf", lifetime + grace + 5, true},
        {"writing", ".incoming-1", 1, false},
        {"abandoned", ".incoming-2", lifetime + grace + 5, true},
    };
    for (const auto& c : cases) {
        fs::create_directories(shared / c.job);
        write_bytes(shared / c.job / c.file, 10, 'a');
        age_by(shared / c.job / c.file, c.age);
        // The folder is aged last because creating a file inside it refreshes its modification
        // time.
        age_by(shared / c.job, c.age);
    }
    // A fresh output beside an old temporary: the temporary goes, the job stays.
    fs::create_directories(shared / "mixed");
    write_bytes(shared / "mixed" / "out.3mf", 10, 'a');
    write_bytes(shared / "mixed" / ".incoming-3", 10, 'a');
    // At 301 s the temporary is past the lifetime but short of the 360 s a whole folder needs, so
    // a stale temporary goes without waiting for the grace.
    age_by(shared / "mixed" / ".incoming-3", lifetime + 1);
    // An empty folder a failed writer left.
    fs::create_directories(shared / "empty-old");
    age_by(shared / "empty-old", lifetime + grace + 5);
    fs::create_directories(shared / "empty-new");

    SharedOutputs outputs(shared.path(), lifetime, grace);
    // The three are "expired", "abandoned" and "empty-old". The temporary taken out of "mixed" is
    // not counted, as its job folder remains.
    EXPECT_EQ(outputs.sweep(now_s()), 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(shared / c.job), !c.removed) << c.job;
    EXPECT_TRUE(fs::exists(shared / "mixed" / "out.3mf"));
    EXPECT_FALSE(fs::exists(shared / "mixed" / ".incoming-3"));
    EXPECT_FALSE(fs::exists(shared / "empty-old"));
    EXPECT_TRUE(fs::exists(shared / "empty-new"));
    EXPECT_EQ(outputs.sweep(now_s()), 0u);
}

// A downloaded job (DELETE_AFTER_DOWNLOAD) goes once its mark is older than the download grace (30 s), however
// young its output;
// a record kept while Redis was away is part of the job, not a temporary.
TEST(SharedOutputsTest, SweepRemovesDownloadedJobsAfterTheGraceAndKeepsPendingRecords) {
    testing::TempDir shared;
    const double lifetime = 300, grace = 60;
    SharedOutputs outputs(shared.path(), lifetime, grace);
    // The marks lie 5 s on either side of the 30 s grace, while both outputs are brand new, so
    // only the mark's age can decide.
    for (const auto& [job, mark_age] : std::vector<std::pair<std::string, double>>{{"taken-long-ago", 35},
                                                                                   {"taken-just-now", 25}}) {
        fs::create_directories(shared / job);
        write_bytes(shared / job / "out.3mf", 10, 'a');
        outputs.mark_downloaded(job);
        age_by(shared / job / ".downloaded", mark_age);
    }
    fs::create_directories(shared / "waiting");
    write_bytes(shared / "waiting" / "out.3mf", 10, 'a');
    outputs.keep_pending_record("waiting", R"({"output": "x"})");

    EXPECT_EQ(outputs.sweep(now_s()), 1u);
    EXPECT_FALSE(fs::exists(shared / "taken-long-ago"));
    EXPECT_TRUE(fs::exists(shared / "taken-just-now" / "out.3mf"));
    EXPECT_EQ(outputs.pending_record("waiting"), std::optional<std::string>(R"({"output": "x"})"));
    EXPECT_EQ(outputs.pending_records(),
              (std::vector<std::pair<std::string, std::string>>{{"waiting", R"({"output": "x"})"}}));
    // Dropping the record must leave the output in place, since the job can still be downloaded.
    outputs.drop_pending_record("waiting");
    EXPECT_FALSE(outputs.pending_record("waiting"));
    EXPECT_TRUE(fs::exists(shared / "waiting" / "out.3mf"));
}

// What the work area holds against MAX_WORK_MB in a fleet: every file of the folder, whoever wrote it.
TEST(SharedOutputsTest, StoredBytesCountEveryServersFiles) {
    testing::TempDir shared;
    testing::TempDir local;
    SharedOutputs outputs(shared.path(), 300, 60);
    EXPECT_EQ(outputs.stored_bytes(), 0u);
    write_bytes(local / "out.3mf", 1000, 'a');
    outputs.publish("mine", local / "out.3mf");
    fs::create_directories(shared / "theirs");
    write_bytes(shared / "theirs" / "out.3mf", 234, 'b');  // another server's output
    std::this_thread::sleep_for(50ms);                     // past the reuse of the last (tiny) walk
    // 1000 bytes published through this object plus 234 written straight into the folder.
    EXPECT_EQ(outputs.stored_bytes(), 1234u);
}

TEST(SharedOutputsTest, HoldsOnlyFilesOfItsJobFolders) {
    SharedOutputs outputs("/srv/outputs", 300, 60);
    EXPECT_TRUE(outputs.holds("/srv/outputs/abc/out.3mf"));
    EXPECT_TRUE(outputs.holds("/srv/outputs/./abc/out.3mf"));
    // A held path has exactly two parts below the root, job folder and file: one part is the
    // folder itself, three is too deep.
    EXPECT_FALSE(outputs.holds("/srv/outputs/abc"));
    EXPECT_FALSE(outputs.holds("/srv/outputs/abc/deeper/out.3mf"));
    // This path and the next both start with the root's text yet resolve to places under /srv/etc,
    // so comparing prefixes without resolving ".." would accept them.
    EXPECT_FALSE(outputs.holds("/srv/outputs/../etc/passwd"));
    EXPECT_FALSE(outputs.holds("/srv/outputs/abc/../../etc"));
    EXPECT_FALSE(outputs.holds("/etc/passwd"));
}

}  // namespace
}  // namespace plyv::service
