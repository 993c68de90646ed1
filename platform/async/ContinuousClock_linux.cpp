/*
 * Reads CLOCK_BOOTTIME and suspends coroutines on a timerfd of the same clock. A pause first
 * checks for earlier cancellation, then arms a one-shot timer, waits for its descriptor to become
 * readable and reads the expiration count. Cancellation during the wait arrives as an aborted wait
 * and is turned into the same error as the early check.
 */
#include "platform/async/ContinuousClock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

#include "platform/async/Cancellation.h"
#include "platform/foundation/Error.h"

namespace platform {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {

void throwIfCancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw ErrorException(cancellationError());
}

}  // namespace

asio::awaitable<void> pauseOnContinuousClock(std::chrono::nanoseconds duration) {
  throwIfCancelled(co_await asio::this_coro::cancellation_state);
  // A zero it_value would disarm the timer instead of firing it at once, and the wait would never
  // end.
  if (duration <= std::chrono::nanoseconds::zero()) co_return;

  // asio's own timers sleep on CLOCK_MONOTONIC, which stops while the computer
  // sleeps; a CLOCK_BOOTTIME timerfd watched for readability does not.
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throwPOSIXError(errno, "timerfd_create(CLOCK_BOOTTIME)");
  // The stream_descriptor owns fd from here on and closes it on every way out, including the
  // throws below.
  asio::posix::stream_descriptor timer(co_await asio::this_coro::executor, fd);

  // tv_nsec must stay below one billion, so whole seconds are split off: 1.5 s becomes tv_sec 1
  // and tv_nsec 500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(seconds.count());
  expiry.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
  if (::timerfd_settime(fd, 0, &expiry, nullptr) != 0) {
    throwPOSIXError(errno, "timerfd_settime");
  }

  for (;;) {
    // as_tuple returns the error code as a value, so an aborted wait can be translated here
    // instead of being thrown as asio's own exception.
    auto [ec] = co_await timer.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw ErrorException(cancellationError());
    if (ec) throwPOSIXError(ec.value(), "waiting for the timer");
    std::uint64_t expirations = 0;
    ssize_t n = ::read(fd, &expirations, sizeof expirations);
    // A full eight-byte count means that the timer has expired. EAGAIN and EINTR fall through to
    // another wait.
    if (n == static_cast<ssize_t>(sizeof expirations)) co_return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      throwPOSIXError(errno, "reading the timer");
    }
  }
}

}  // namespace platform
