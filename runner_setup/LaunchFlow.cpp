#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/async/MainLoop.h"
#include "runner_setup/Prompts.h"
#include "runner_setup/RunnerSetup.h"

namespace runner_setup {
namespace {

constexpr char kSetupFailedFormat[] = "Runner setup failed (%{public}s code %{public}ld).";

// What the process tells whoever launched it (docs/setup-app.md): the pass
// completed, whatever it showed, or it ended with the failure alert.
constexpr int kExitPassCompleted = 0;
constexpr int kExitPassFailed = 1;

platform::Error unexpectedFailure() {
  return platform::Error{std::string(kUnexpectedErrorDomain), kUnexpectedErrorCode,
                         "the pass ended with an exception that is no platform error"};
}

}  // namespace

void RunnerSetupDelegate::applicationDidFinishLaunching() {
  asio::io_context& loop =
      platform_.mainLoop != nullptr ? *platform_.mainLoop : platform::mainLoop();
  // The task refers to the delegate, which the entry keeps for the whole run.
  asio::co_spawn(loop, launchTask(), asio::detached);
}

asio::awaitable<void> RunnerSetupDelegate::launchTask() {
  std::optional<platform::Error> failure;
  try {
    co_await updateRegistration();
  } catch (const platform::ErrorException& e) {
    failure = e.error();
  } catch (...) {
    failure = unexpectedFailure();
  }
  if (failure) {
    logger.log(platform::LogLevel::error, kSetupFailedFormat, failure->domain, failure->code);
    runPrompt(failureAlert(promptWords()));
  }
  platform_.application->terminateWithExitStatus(failure ? kExitPassFailed : kExitPassCompleted);
}

int runnerSetupMain(platform::SharedApplication& application, RunnerSetupPlatform platform) {
  platform.application = &application;
  // The application does not own its delegate: this frame does, for the whole run.
  RunnerSetupDelegate delegate(std::move(platform));
  application.setActivationPolicy(platform::ActivationPolicy::accessory);
  application.setDelegate(&delegate);
  application.run();
  return 0;
}

}  // namespace runner_setup
