/*
 * Checks that a queue turn keeps first-in, first-out order, by logging each block as it runs on a
 * private loop and comparing the whole sequence.
 */
#include "platform/async/MainLoop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(MainLoopTest, QueueTurnResumesOnlyAfterTheBlocksQueuedBeforeIt) {
  asio::io_context loop;
  std::vector<std::string> order;
  asio::post(loop, [&] { order.push_back("queued before the task"); });
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // Both blocks are queued from inside the running task, so they stand ahead of the turn's
        // own block.
        asio::post(loop, [&] { order.push_back("first"); });
        asio::post(loop, [&] { order.push_back("second"); });
        co_await mainQueueTurn(loop.get_executor());
        order.push_back("resumed");
      },
      asio::detached);
  loop.run();

  EXPECT_EQ(order,
            (std::vector<std::string>{"queued before the task", "first", "second", "resumed"}));
}

}  // namespace
}  // namespace platform
