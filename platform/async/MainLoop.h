#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace platform {

// The event loop of the process's main thread: the application runs it, and the
// tasks bound to the main thread are spawned on it. Never destroyed, so that a
// process ended from inside one of its handlers does not tear it down under itself.
asio::io_context& mainLoop();

// One turn of the main queue: enqueues one block on `mainQueue` that does nothing
// but resume the awaiting operation, and completes once that block has run, so
// after every block that was queued before it. Cannot fail.
asio::awaitable<void> mainQueueTurn(asio::any_io_executor mainQueue);

}  // namespace platform
