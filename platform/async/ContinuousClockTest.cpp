/*
 * Tests the clock against a direct reading of CLOCK_BOOTTIME, and the pause against that clock in
 * three situations: left to finish, cancelled midway, and started in a task already cancelled.
 * Each pause test spawns a coroutine on a private loop, lets a shorter steady_timer act while the
 * coroutine is suspended, and checks the recorded results after run() has returned. Elapsed times
 * have wide upper limits, so they tell waiting from not waiting and do not measure precision.
 */
#include "platform/async/ContinuousClock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "platform/async/Cancellation.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// How a spawned task ended: nullopt for success, else the error it threw.
std::optional<Error> errorOf(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const ErrorException& error) {
    return error.error();
  } catch (...) {
    // An exception of another type becomes an error unlike the cancellation error, so the
    // comparisons in the tests fail instead of the exception leaving the completion handler.
    return Error{"unexpected exception", -1, ""};
  }
}

TEST(ContinuousClockTest, NowReadsBoottime) {
  timespec ts{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &ts), 0);
  const auto before = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  const auto now = ContinuousClock::now().time_since_epoch();
  // The direct reading is taken first and the clock never runs backwards, so now() can be equal or
  // later but not earlier.
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 1s);
}

TEST(ContinuousClockTest, PauseLastsOneSecondAndLeavesTheLoopFree) {
  asio::io_context loop;
  ContinuousClock::duration elapsed{};
  bool ranDuringPause = false;
  bool paused = false;
  std::optional<Error> failure;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const auto start = ContinuousClock::now();
        co_await pauseOnContinuousClock(1s);
        elapsed = ContinuousClock::now() - start;
        paused = true;
      },
      [&](std::exception_ptr e) { failure = errorOf(e); });
  asio::steady_timer other(loop, 100ms);
  // If the pause blocked the thread, this handler could run only after the coroutine had set
  // paused, and ranDuringPause would stay false.
  other.async_wait([&](std::error_code) { ranDuringPause = !paused; });
  loop.run();

  EXPECT_FALSE(failure) << failure->domain;
  EXPECT_TRUE(paused);
  EXPECT_TRUE(ranDuringPause);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);  // generous: a loaded machine under a sanitizer
}

TEST(ContinuousClockTest, CancellationEndsThePauseAtOnceWithTheCancellationError) {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::optional<Error> failure;
  bool resumedNormally = false;
  const auto start = ContinuousClock::now();
  ContinuousClock::duration elapsed{};
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await pauseOnContinuousClock(10s);
        resumedNormally = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        elapsed = ContinuousClock::now() - start;
        failure = errorOf(e);
      }));
  asio::steady_timer trigger(loop, 100ms);
  trigger.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run();

  EXPECT_FALSE(resumedNormally);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, cancellationError());
  EXPECT_EQ(failure->domain, kCancellationErrorDomain);
  EXPECT_LT(elapsed, 2s);
}

// Once a task is cancelled it stays cancelled: a later pause does not wait at all,
// even in a task that has asked asio not to throw at every co_await once cancelled.
TEST(ContinuousClockTest, PauseInAnAlreadyCancelledTaskFailsWithoutWaiting) {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::optional<Error> first;
  std::optional<Error> second;
  ContinuousClock::duration secondTook{};
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // By default a cancelled coroutine throws asio's own error at its next co_await, so the
        // second pause would never get to its own check.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
          co_await pauseOnContinuousClock(10s);
        } catch (const ErrorException& e) {
          first = e.error();
        }
        const auto start = ContinuousClock::now();
        try {
          co_await pauseOnContinuousClock(10s);
        } catch (const ErrorException& e) {
          second = e.error();
        }
        secondTook = ContinuousClock::now() - start;
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer trigger(loop, 50ms);
  // The signal is emitted once, about 50 ms into the first pause. The second pause gets no signal
  // of its own and can fail only because the task's cancellation state is remembered.
  trigger.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run();

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, cancellationError());
  EXPECT_LT(secondTook, 1s);
}

}  // namespace
}  // namespace platform
