/*
 * Checks the run and terminate cycle twice: once in this process, with a private loop and an exit
 * function that only records its call, and once as a death test on the process-wide application
 * with the real exit. Both use a delegate that arms a timer at launch and terminates the app when
 * it fires.
 */
#include "platform/application/SharedApplication.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "platform/async/MainLoop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Globals, because ProcessExit is a plain function pointer and cannot carry state; -1 tells a
// status that was not recorded from the expected 0.
int gExitCalls = 0;
int gExitStatus = -1;
void recordExit(int status) {
  ++gExitCalls;
  gExitStatus = status;
}

// Ends the app from the loop a while after launching, as the launch task does.
class TerminatingDelegate final : public ApplicationDelegate {
 public:
  TerminatingDelegate(asio::io_context& loop, Application& app) : timer_(loop), app_(app) {}
  void applicationDidFinishLaunching() override {
    ++launches;
    onLoopThread = std::this_thread::get_id() == mainThread;
    timer_.expires_after(200ms);
    timer_.async_wait([this](std::error_code) { app_.terminate(); });
  }
  int launches = 0;
  bool onLoopThread = false;
  // Taken when the delegate is built, which both tests do on the thread that calls run().
  std::thread::id mainThread = std::this_thread::get_id();

 private:
  asio::steady_timer timer_;
  Application& app_;
};

TEST(SharedApplicationTest, RunsUntilTerminatedAndEndsTheProcessThroughItsExit) {
  asio::io_context loop;
  SharedApplication app(loop, &recordExit);
  TerminatingDelegate delegate(loop, app);
  app.setDelegate(&delegate);
  gExitCalls = 0;
  const auto start = std::chrono::steady_clock::now();
  app.run();  // returns only because recordExit does
  EXPECT_EQ(delegate.launches, 1);
  EXPECT_TRUE(delegate.onLoopThread);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the idle loop returned by itself";
  EXPECT_EQ(gExitCalls, 1);
  EXPECT_EQ(gExitStatus, 0);
  EXPECT_TRUE(loop.stopped());
}

TEST(SharedApplicationDeathTest, TheSharedApplicationExitsTheProcessWithStatusZero) {
  // Starts the test binary afresh for the child, so that the statement does not run in a bare fork
  // of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SharedApplication& app = SharedApplication::sharedApplication();
        app.setActivationPolicy(ActivationPolicy::accessory);
        TerminatingDelegate delegate(mainLoop(), app);
        app.setDelegate(&delegate);
        app.run();
        std::_Exit(3);  // not reached: terminate() ends the process
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
