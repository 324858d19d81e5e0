// Blocking work handed to the worker pool: results, failures and captured state come back intact.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/service/http.hpp"

namespace plyv::service {
namespace {

TEST(RunBlocking, ReturnsResultsAndFailuresAndReleasesCapturesOnce) {
    asio::io_context loop;
    Workers workers(2);
    auto owned = std::make_shared<std::string>("converted");
    std::string text;
    std::string failure;
    std::thread::id worker_thread, resumed_thread;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Captures by value with destructors: regression for captures destroyed twice. A named local, since
            // GCC 12 mishandles owning temporaries that live across a co_await.
            auto work = [owned, suffix = std::string(" for the Snapmaker U1")] { return *owned + suffix; };
            text = co_await run_blocking(workers, std::move(work));
            worker_thread = co_await run_blocking(workers, [] { return std::this_thread::get_id(); });
            resumed_thread = std::this_thread::get_id();
            try {
                auto failing = [owned] { throw std::runtime_error("échec de conversion"); };
                co_await run_blocking(workers, std::move(failing));
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        },
        asio::detached);
    loop.run();
    workers.join();
    EXPECT_EQ(text, "converted for the Snapmaker U1");
    EXPECT_EQ(failure, "échec de conversion");
    EXPECT_TRUE(worker_thread != std::this_thread::get_id());
    EXPECT_TRUE(resumed_thread == std::this_thread::get_id());  // the coroutine resumes on its own loop
    EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace plyv::service
