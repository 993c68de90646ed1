#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "runner_setup/RunnerSetup.h"
#include "tests/fixtures/InMemoryLoginItems.h"

namespace runner_setup {
namespace {
using platform::Error;
using tavro::testing::InMemoryLoginItems;
using Delivery = InMemoryLoginItems::Delivery;

struct Outcome {
  bool finished = false;
  std::string error;  // "domain code (description)", "" on success
  std::thread::id resumedOn;
};

std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ErrorException& e) {
    return e.error().domain + " " + std::to_string(e.error().code) + " (" + e.error().description +
           ")";
  }
}

// Runs one operation on a loop of its own, on this thread.
template <class Operation>
Outcome run(Operation operation) {
  asio::io_context loop;
  Outcome outcome;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await operation();
        outcome.resumedOn = std::this_thread::get_id();
      },
      [&](std::exception_ptr e) {
        outcome.finished = true;
        outcome.error = describe(e);
      });
  loop.run();
  return outcome;
}

class RegisterOperationsTest : public ::testing::Test {
 protected:
  RunnerSetupDelegate delegate_{RunnerSetupPlatform{}};
  InMemoryLoginItems loginItems_;
  std::shared_ptr<platform::LoginItemService> service_ =
      loginItems_.agentServiceWithPlistName("agent.plist");
};

TEST_F(RegisterOperationsTest, RegisterCompletesOrFailsWithTheServicesErrorUnchanged) {
  loginItems_.scriptRegisterResults(
      {std::nullopt, Error{"SMAppServiceErrorDomain", 1, "not permitted"}});
  EXPECT_EQ(run([&] { return delegate_.register_(service_, false); }).error, "");
  EXPECT_EQ(run([&] { return delegate_.register_(service_, true); }).error,
            "SMAppServiceErrorDomain 1 (not permitted)");
  EXPECT_EQ(loginItems_.callNames(),
            (std::vector<std::string>{"agentServiceWithPlistName(agent.plist)",
                                      "registerAndReturnError", "registerAndReturnError"}));
}

TEST_F(RegisterOperationsTest, UnregisterResumesOnItsLoopWhicheverThreadCompletes) {
  for (Delivery delivery : {Delivery::synchronous, Delivery::backgroundThread}) {
    SCOPED_TRACE(delivery == Delivery::synchronous ? "synchronous" : "background thread");
    for (const std::optional<Error>& result :
         {std::optional<Error>(),
          std::optional<Error>(Error{"SMAppServiceErrorDomain", 7, "busy"})}) {
      loginItems_.scriptUnregisterResults({result}, delivery);
      Outcome outcome = run([&] { return delegate_.unregister(service_); });
      EXPECT_TRUE(outcome.finished);
      EXPECT_EQ(outcome.error, result ? "SMAppServiceErrorDomain 7 (busy)" : "");
      if (!result) {
        EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id());
      }
    }
  }
}

TEST_F(RegisterOperationsTest, UnregisterKeepsTheLoopRunningUntilTheCompletionArrives) {
  loginItems_.scriptUnregisterResults({std::nullopt}, Delivery::held);
  std::thread releaser([&] {
    while (loginItems_.heldCompletionCount() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Late, so that the loop has long been idle with the operation suspended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loginItems_.releaseHeldCompletions();
  });
  Outcome outcome = run([&] { return delegate_.unregister(service_); });
  releaser.join();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id());
}

// A service that calls its completion twice, the second time with an error.
class TwiceCompletingService final : public platform::LoginItemService {
 public:
  long status() override { return platform::LoginItemStatus::notRegistered; }
  platform::Result<void> registerAndReturnError() override { return {}; }
  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    completion(std::nullopt);
    completion(Error{"SMAppServiceErrorDomain", 9, "late"});
  }
};

TEST_F(RegisterOperationsTest, OnlyTheFirstCompletionCounts) {
  auto twice = std::make_shared<TwiceCompletingService>();
  Outcome outcome = run([&] { return delegate_.unregister(twice); });
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "");
}

}  // namespace
}  // namespace runner_setup
