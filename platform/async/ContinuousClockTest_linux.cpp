#include "platform/async/ContinuousClock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/async/Cancellation.h"
#include "tests/fixtures/ChildProcess.h"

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
    return Error{"unexpected exception", -1, ""};
  }
}

std::chrono::nanoseconds readClock(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(ContinuousClockTest, NowReadsBoottime) {
  const auto before = readClock(CLOCK_BOOTTIME);
  const auto now = ContinuousClock::now().time_since_epoch();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 1s);
}

// On a machine that never slept the two clocks agree, so the test above cannot tell
// them apart. A time namespace whose boot time runs a day ahead of the monotonic
// clock can: there now() must be that day ahead too.
TEST(ContinuousClockTest, NowFollowsBoottimeWhereItDiffersFromMonotonic) {
  constexpr auto kOffset = std::chrono::hours(24);
  const auto outsideGap = readClock(CLOCK_BOOTTIME) - readClock(CLOCK_MONOTONIC);
  const tavro::testing::ChildResult result = tavro::testing::runInChild([&]() -> std::string {
    // A new time namespace applies to the children made after it, not to its maker.
    if (::unshare(CLONE_NEWTIME) != 0) {
      return tavro::testing::skipBecause("no time namespace (needs root and Linux 5.6)");
    }
    {
      std::ofstream offsets("/proc/self/timens_offsets");
      offsets << "boottime " << std::chrono::seconds(kOffset).count() << " 0\n";
      if (!offsets.flush()) return tavro::testing::skipBecause("timens_offsets not writable");
    }
    auto child = tavro::testing::ChildProcess::fork(
        [] {
          const auto gap = ContinuousClock::now().time_since_epoch() - readClock(CLOCK_MONOTONIC);
          const std::string text = std::to_string(gap.count());
          return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
        },
        {.out = tavro::testing::Stream::capture()});
    if (!child.started()) return child.failure();
    const auto status = child.wait(std::chrono::seconds(30));
    if (!status || !status->succeeded()) return "the reading child " + child.describe();
    return child.standardOutput();
  });
  if (result.kind == tavro::testing::ChildResult::Kind::skipped) GTEST_SKIP() << result.text;
  ASSERT_EQ(result.kind, tavro::testing::ChildResult::Kind::done) << result.text;
  const auto insideGap = std::chrono::nanoseconds(std::stoll(result.text));
  EXPECT_NEAR(std::chrono::duration<double>(insideGap - outsideGap).count(),
              std::chrono::duration<double>(kOffset).count(), 1.0);
}

// Clock id of every timerfd the process holds, by descriptor, from /proc/self/fdinfo.
std::map<int, int> timerClocks() {
  std::map<int, int> clocks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("clockid:", 0) == 0) {
        clocks[std::stoi(entry.path().filename().string())] = std::stoi(line.substr(8));
      }
    }
  }
  return clocks;
}

// The pause must wait on the clock that counts sleep; asio's own timers (and so a
// steady_timer in its place) sleep on CLOCK_MONOTONIC.
TEST(ContinuousClockTest, PauseWaitsOnABoottimeTimer) {
  asio::io_context loop;
  std::map<int, int> duringPause;
  std::optional<Error> failure;
  asio::co_spawn(
      loop, []() -> asio::awaitable<void> { co_await pauseOnContinuousClock(300ms); },
      [&](std::exception_ptr e) { failure = errorOf(e); });
  asio::steady_timer probe(loop, 100ms);
  probe.async_wait([&](std::error_code) { duringPause = timerClocks(); });
  loop.run();
  ASSERT_FALSE(failure) << failure->domain;

  // The pause's timer is the one that was open during the pause and is gone after.
  const std::map<int, int> after = timerClocks();
  std::map<int, int> pauseTimers;
  for (const auto& [fd, clock] : duringPause) {
    if (!after.contains(fd)) pauseTimers[fd] = clock;
  }
  ASSERT_EQ(pauseTimers.size(), 1u);
  EXPECT_EQ(pauseTimers.begin()->second, CLOCK_BOOTTIME);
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
  trigger.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run();

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, cancellationError());
  EXPECT_LT(secondTook, 1s);
}

}  // namespace
}  // namespace platform
