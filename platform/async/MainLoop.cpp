/*
 * Creates the main loop on first use and lets a task queue itself behind earlier work.
 */
#include "platform/async/MainLoop.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {

asio::io_context& mainLoop() {
  // Deliberately leaked: see the header.
  static auto* loop = new asio::io_context(1);
  return *loop;
}

asio::awaitable<void> mainQueueTurn(asio::any_io_executor mainQueue) {
  // post() always queues the resumption, whereas dispatch() could run it inline, ahead of blocks
  // already waiting.
  co_await asio::post(mainQueue, asio::use_awaitable);
}

}  // namespace platform
