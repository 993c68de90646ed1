/*
 * Drives the bridge once through a coroutine and twice through a plain handler. Each run calls the
 * callback with two different values, runs the loop on the test's own thread and expects the first
 * value as the single completion. A worker thread, where there is one, is joined only after the
 * loop has returned.
 */
#include "platform/async/CallbackBridge.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(CallbackBridgeTest, CallbackFromAnotherThreadResumesTheTaskOnceOnTheLoopThread) {
  asio::io_context loop;
  std::thread worker;
  int resumptions = 0;
  int value = 0;
  bool onLoopThread = false;
  std::thread::id resumedOn;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // This temporary lambda captures by reference and owns nothing, which is what allows it to
        // be passed unnamed inside a co_await expression.
        value = co_await awaitCallback<int>([&](BridgeCallback<int> callback) {
          // The thread takes its own copy of the callback, because the parameter is gone once this
          // lambda returns.
          worker = std::thread([callback] {
            callback(1);
            callback(2);
          });
        });
        ++resumptions;
        onLoopThread = loop.get_executor().running_in_this_thread();
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  loop.run();
  worker.join();

  EXPECT_EQ(resumptions, 1);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(onLoopThread);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// With a plain handler the number of completions is visible directly, and no
// coroutine holds work on the loop: only the bridge keeps it running.
TEST(CallbackBridgeTest, PlainHandlerCompletesExactlyOnceAndTheLoopWaitsForIt) {
  struct Case {
    const char* name;
    bool fromAnotherThread;
  };
  static constexpr Case kCases[] = {{"called twice inside start", false},
                                    {"called twice, late, from another thread", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    std::thread worker;
    int completions = 0;
    int value = 0;
    asyncCallback<int>(
        loop.get_executor(),
        [&](BridgeCallback<int> callback) {
          if (!c.fromAnotherThread) {
            callback(7);
            callback(8);
            return;
          }
          worker = std::thread([callback] {
            std::this_thread::sleep_for(200ms);
            callback(7);
            callback(8);
          });
        },
        [&](int v) {
          ++completions;
          value = v;
        });
    // Even when start has already called the callback, the bridge only posts the completion, so
    // the handler cannot run before the loop does.
    EXPECT_EQ(completions, 0) << "completed before the loop ran";
    loop.run();
    EXPECT_EQ(completions, 1) << "the loop returned before the callback arrived";
    EXPECT_EQ(value, 7);
    if (worker.joinable()) worker.join();
    // A loop that ran out of work stays stopped until restart(). The second run would deliver a
    // completion queued for the value 8, if the bridge had let one through.
    loop.restart();
    loop.run();
    EXPECT_EQ(completions, 1);
  }
}

}  // namespace
}  // namespace platform
