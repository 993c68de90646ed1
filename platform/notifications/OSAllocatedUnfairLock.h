#pragma once

#include <mutex>
#include <utility>

namespace platform {

// A lock allocated together with the one value it guards; the value is reachable
// only inside withLock. Not recursive: calling withLock from inside its own
// section deadlocks, so sections must stay short and call nothing that could.
template <class State>
class OSAllocatedUnfairLock final {
 public:
  explicit OSAllocatedUnfairLock(State initialState) : state_(std::move(initialState)) {}
  OSAllocatedUnfairLock(const OSAllocatedUnfairLock&) = delete;
  OSAllocatedUnfairLock& operator=(const OSAllocatedUnfairLock&) = delete;

  // Runs `body` with exclusive access to the value and hands back its result.
  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)(state_);
  }

 private:
  std::mutex mutex_;
  State state_;
};

}  // namespace platform
