/*
 * Runs an app on a borrowed asio event loop: run() posts the launch callback and blocks in the
 * loop, and terminate() stops that loop and then calls the exit function.
 */
#include "platform/application/SharedApplication.h"

#include <asio/post.hpp>
#include <cstdlib>

#include "platform/async/MainLoop.h"

namespace platform {

SharedApplication::SharedApplication(asio::io_context& loop, ProcessExit exitProcess)
    : loop_(loop), exitProcess_(exitProcess) {}

SharedApplication& SharedApplication::sharedApplication() {
  // Never destroyed, like the loop it runs: terminate() exits from inside it.
  static auto* application = new SharedApplication(mainLoop(), &std::exit);
  return *application;
}

void SharedApplication::run() {
  // The work guard keeps the loop from returning when no handler is pending;
  // terminateWithExitStatus() drops it.
  keepRunning_.emplace(loop_.get_executor());
  asio::post(loop_, [this] {
    if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
  });
  loop_.run();
}

void SharedApplication::terminate() { terminateWithExitStatus(0); }

void SharedApplication::terminateWithExitStatus(int exitStatus) {
  keepRunning_.reset();
  loop_.stop();
  exitProcess_(exitStatus);
}

}  // namespace platform
