#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

namespace platform {

// CLOCK_BOOTTIME: monotonic, and unlike CLOCK_MONOTONIC it keeps counting while
// the computer sleeps.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Suspends the awaiting task for `duration` on the continuous clock, leaving its
// executor free meanwhile; time spent asleep counts. A terminal cancellation of
// the task, before or during the pause, ends it at once with
// ErrorException(cancellationError()). A timer the system refuses to make fails
// with its POSIX error.
asio::awaitable<void> pauseOnContinuousClock(std::chrono::nanoseconds duration);

}  // namespace platform
