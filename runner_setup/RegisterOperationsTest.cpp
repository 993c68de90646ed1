/*
 * Runs RunnerSetupDelegate's register_ and unregister against an in-memory service with scripted
 * results and statuses, then checks the final error and the exact sequence of service calls. run()
 * spawns the operation on an io_context, drives it on the test's thread and returns an Outcome.
 * Two tables cover the decisions; the other tests cover the length of the pause, cancellation, and
 * where unregister resumes. Results and statuses are scripted before the operation starts. Cases
 * run in a table build their own service and loop, because recorded calls pile up and a loop that
 * ran out of work is stopped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/async/Cancellation.h"
#include "platform/async/ContinuousClock.h"
#include "runner_setup/RunnerSetup.h"
#include "runner_setup/testing/InMemoryLoginItems.h"

namespace runner_setup {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using tavro::testing::InMemoryLoginItems;
using Delivery = InMemoryLoginItems::Delivery;

constexpr char kPlist[] = "agent.plist";

// This error and the next are the two that can earn a second attempt: code 1 in either of the two
// accepted domains. The three after them each miss on the domain or on the code.
const Error kNotPermitted{"SMAppServiceErrorDomain", 1, "not permitted"};
const Error kPosixNotPermitted{"NSPOSIXErrorDomain", 1, "Operation not permitted"};
const Error kOtherDomainCodeOne{"NSCocoaErrorDomain", 1, "other domain"};
const Error kOtherCode{"SMAppServiceErrorDomain", 22, "invalid"};
const Error kPosixOtherCode{"NSPOSIXErrorDomain", 13, "Permission denied"};
// Would itself pass the domain and code test, so a row that ends with it shows that the second
// refusal is final.
const Error kSecondFailure{"NSPOSIXErrorDomain", 1, "refused again"};

// `finished` tells a success from an operation that never completed: in both cases `error` is
// empty.
struct Outcome {
  bool finished = false;
  std::optional<Error> error;
  platform::ContinuousClock::duration took{};
};

// A null pointer is how co_spawn reports a normal return. An exception of another type becomes an
// error that matches no expected one, so the test fails with a readable difference.
std::optional<Error> errorOf(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ErrorException& e) {
    return e.error();
  } catch (...) {
    return Error{"not a platform error", -1, ""};
  }
}

// Runs one operation as a task on a loop of its own, on this thread, to its end.
template <class Operation>
Outcome run(asio::io_context& loop, Operation operation,
            asio::cancellation_slot slot = asio::cancellation_slot()) {
  Outcome outcome;
  const auto start = platform::ContinuousClock::now();
  // co_spawn receives the awaitable, not the closure that made it. A coroutine lambda reads its
  // captures through that closure, so `operation` is held by value and lives until run() returns.
  // The default slot is not connected to a signal, and binding it changes nothing.
  asio::co_spawn(loop, operation(), asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                   outcome.finished = true;
                   outcome.error = errorOf(e);
                   // Taken in the handler, not after loop.run(), which also waits for unrelated
                   // work such as a test's timer.
                   outcome.took = platform::ContinuousClock::now() - start;
                 }));
  loop.run();
  return outcome;
}

class RegisterOperationsTest : public ::testing::Test {
 protected:
  // The service calls that followed obtaining the service.
  std::vector<std::string> serviceCalls() const {
    std::vector<std::string> calls = loginItems_.callNames();
    // The first entry comes from the initializer of service_. It has to be there, as erasing from
    // an empty vector is undefined.
    calls.erase(calls.begin());
    return calls;
  }

  // The fixture is constructed on the thread that runs the test body, which is also the one that
  // calls loop.run().
  const std::thread::id testThread_ = std::this_thread::get_id();
  asio::io_context loop_;
  // An empty platform is enough: both operations work only on the service passed to them.
  RunnerSetupDelegate delegate_{RunnerSetupPlatform{}};
  // Declared before service_, whose initializer uses it.
  InMemoryLoginItems loginItems_;
  std::shared_ptr<platform::LoginItemService> service_ =
      loginItems_.agentServiceWithPlistName(kPlist);
};

// An empty entry in `registerResults` means the service accepts. `expectedCalls` names a status
// read together with the value it returned, so it fixes the number, order and results of the
// calls.
struct RegisterCase {
  const char* name;
  bool replacing;
  std::vector<std::optional<Error>> registerResults;
  std::vector<long> statuses;
  std::optional<Error> expectedError;
  std::vector<std::string> expectedCalls;
};

TEST_F(RegisterOperationsTest, RegisterOutcomes) {
  const std::string reg = "registerAndReturnError";
  // A refusal leads to a second attempt only when replacing, with code 1 of an accepted domain,
  // and with status 0 or 3 both before and after the pause. For example, {0, 3} gives register,
  // status 0, pause, status 3, register. Rows refused on an earlier condition still script a
  // status, and their call lists show that it was not read. The last three rows wait out the real
  // pause of one second each.
  const RegisterCase cases[] = {
      {"accepted at once: no status read, no pause",
       true,
       {std::nullopt},
       {0},
       std::nullopt,
       {reg}},
      {"not permitted, not replacing", false, {kNotPermitted}, {0}, kNotPermitted, {reg}},
      {"code 1 of another domain", true, {kOtherDomainCodeOne}, {0}, kOtherDomainCodeOne, {reg}},
      {"another code of the service's domain", true, {kOtherCode}, {0}, kOtherCode, {reg}},
      {"another code of the POSIX domain", true, {kPosixOtherCode}, {0}, kPosixOtherCode, {reg}},
      {"not permitted while enabled", true, {kNotPermitted}, {1}, kNotPermitted, {reg, "status 1"}},
      {"not permitted while awaiting approval",
       true,
       {kNotPermitted},
       {2},
       kNotPermitted,
       {reg, "status 2"}},
      {"not permitted, unknown status",
       true,
       {kPosixNotPermitted},
       {7},
       kPosixNotPermitted,
       {reg, "status 7"}},
      {"second attempt accepted",
       true,
       {kPosixNotPermitted, std::nullopt},
       {0, 3},
       std::nullopt,
       {reg, "status 0", "status 3", reg}},
      {"second attempt refused: its error, no third",
       true,
       {kNotPermitted, kSecondFailure},
       {3, 0},
       kSecondFailure,
       {reg, "status 3", "status 0", reg}},
      {"registered meanwhile: the first error, one call",
       true,
       {kNotPermitted},
       {0, 1},
       kNotPermitted,
       {reg, "status 0", "status 1"}},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryLoginItems loginItems;
    loginItems.scriptRegisterResults(c.registerResults);
    loginItems.scriptStatuses(c.statuses);
    auto service = loginItems.agentServiceWithPlistName(kPlist);
    asio::io_context loop;
    Outcome outcome = run(loop, [&] { return delegate_.register_(service, c.replacing); });
    // Stops here because the defaults of an unfinished Outcome would pass for a success.
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.error, c.expectedError);
    // The text is compared separately because kSecondFailure and kPosixNotPermitted have the same
    // domain and code and differ only there.
    if (outcome.error && c.expectedError) {
      EXPECT_EQ(outcome.error->description, c.expectedError->description) << "not the same error";
    }
    std::vector<std::string> calls = loginItems.callNames();
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.expectedCalls);
  }
}

struct UnregisterCase {
  const char* name;
  std::optional<Error> result;
  long statusAfter;
  bool fails;
};

TEST_F(RegisterOperationsTest, UnregisterOutcomes) {
  // After an error the status decides: 0 and 3 mean the item is gone, which is what was wanted, so
  // the error is dropped; with other values it is reported. The success row scripts 1, which would
  // count against it if it were read.
  const UnregisterCase cases[] = {
      {"success: no status read", std::nullopt, 1, false},
      {"error, then not registered: dropped", kOtherCode, 0, false},
      {"error, then not found: dropped", kOtherCode, 3, false},
      {"error while still enabled", kOtherCode, 1, true},
      {"error while awaiting approval", kOtherCode, 2, true},
      {"error with an unknown status", kOtherCode, 9, true},
  };
  for (const UnregisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryLoginItems loginItems;
    loginItems.scriptUnregisterResults({c.result});
    loginItems.scriptStatuses({c.statusAfter});
    auto service = loginItems.agentServiceWithPlistName(kPlist);
    asio::io_context loop;
    Outcome outcome = run(loop, [&] { return delegate_.unregister(service); });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.error, c.fails ? c.result : std::nullopt);
    std::vector<std::string> expected = {"unregisterWithCompletionHandler"};
    // Only an error leads to a status read, so the expected list grows by one entry then.
    if (c.result) expected.push_back("status " + std::to_string(c.statusAfter));
    std::vector<std::string> calls = loginItems.callNames();
    calls.erase(calls.begin());
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(RegisterOperationsTest, TheSecondAttemptComesAboutOneSecondAfterTheFirst) {
  loginItems_.scriptRegisterResults({kPosixNotPermitted, std::nullopt});
  loginItems_.scriptStatuses({0, 3});
  bool loopFreeDuringPause = false;
  // Fires well inside the pause. If the pause blocked the thread, this handler would run only
  // after all four service calls, and the flag would stay false.
  asio::steady_timer probe(loop_, 200ms);
  probe.async_wait([&](std::error_code) {
    loopFreeDuringPause = serviceCalls().size() == 2;  // first call and one status read
  });
  Outcome outcome = run(loop_, [&] { return delegate_.register_(service_, true); });
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_TRUE(loopFreeDuringPause);
  EXPECT_GE(outcome.took, 1s);
  // Nothing else here waits: a second of room for a loaded machine under a
  // sanitizer, and a pause a second longer fails.
  EXPECT_LT(outcome.took, 2s);
}

TEST_F(RegisterOperationsTest, CancellingThePassDuringThePauseEndsRegisterWithoutASecondCall) {
  loginItems_.scriptRegisterResults({kNotPermitted, std::nullopt});
  // One status is enough: the read that follows the pause must not be reached.
  loginItems_.scriptStatuses({0});
  asio::cancellation_signal cancel;
  asio::steady_timer trigger(loop_, 100ms);
  // Terminal is the cancellation type that a spawned coroutine reacts to by default. At 100 ms the
  // first refusal and the status read are done and the pause is running.
  trigger.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  Outcome outcome = run(
      loop_, [&] { return delegate_.register_(service_, true); }, cancel.slot());
  ASSERT_TRUE(outcome.finished);
  // The pass ends with the cancellation error, not with the refusal that led to the pause.
  EXPECT_EQ(outcome.error, platform::cancellationError());
  EXPECT_LT(outcome.took, 1s);
  EXPECT_EQ(serviceCalls(), (std::vector<std::string>{"registerAndReturnError", "status 0"}));
}

TEST_F(RegisterOperationsTest, BackgroundCompletionResumesOnTheMainThreadAfterAQueueTurn) {
  for (const std::optional<Error>& result :
       {std::optional<Error>(), std::optional<Error>(kOtherCode)}) {
    SCOPED_TRACE(result ? "a dropped error" : "success");
    InMemoryLoginItems loginItems;
    // A held completion waits for releaseHeldCompletions, which lets the test choose the thread
    // and the moment.
    loginItems.scriptUnregisterResults({result}, Delivery::held);
    // With status 3 the error of the second round is dropped, so both rounds end in success and
    // differ only in the extra status read before the turn.
    loginItems.scriptStatuses({3});
    auto service = loginItems.agentServiceWithPlistName(kPlist);
    asio::io_context loop;
    std::vector<std::string> order;
    bool onMainThread = false;
    std::thread::id completedOn;
    // Queued before unregister starts, so it runs while unregister waits: completes
    // it from a thread of its own and queues a block right behind the resumption,
    // holding the loop until both are queued.
    auto completeFromBackground = [&] {
      // Confirms that unregister has already handed over its completion handler and is waiting for
      // it.
      ASSERT_EQ(loginItems.heldCompletionCount(), 1u);
      std::thread background([&] {
        completedOn = std::this_thread::get_id();
        // Must come before the post below: the resumption has to be queued first for the order
        // check to mean anything.
        loginItems.releaseHeldCompletions();
        asio::post(loop, [&] { order.push_back("block queued behind the completion"); });
      });
      // Joining also makes completedOn readable here without a race.
      background.join();
    };
    Outcome outcome = run(loop, [&]() -> asio::awaitable<void> {
      // post does not run the function inline, so it waits until this coroutine suspends inside
      // unregister.
      asio::post(loop, completeFromBackground);
      co_await delegate_.unregister(service);
      // Evaluated right after the co_await, hence on the thread that resumed the coroutine.
      onMainThread =
          loop.get_executor().running_in_this_thread() && std::this_thread::get_id() == testThread_;
      order.push_back("unregister completed");
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.error, std::nullopt);
    // Without this, the thread check that follows would prove nothing.
    EXPECT_NE(completedOn, testThread_);
    EXPECT_TRUE(onMainThread);
    // Without the turn, unregister would complete as soon as its resumption ran,
    // before the block queued behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"block queued behind the completion",
                                               "unregister completed"}));
  }
}

}  // namespace
}  // namespace runner_setup
