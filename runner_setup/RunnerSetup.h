#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "platform/application/Alert.h"
#include "platform/application/Application.h"
#include "platform/application/PlatformWords.h"
#include "platform/application/SharedApplication.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/logging/Logger.h"
#include "platform/login_items/LoginItemService.h"
#include "runner_setup/Prompts.h"
#include "runner_setup/RegistrationState.h"
#include "runner_setup/RegistrationStore.h"

namespace runner_setup {

// The platform services the setup app uses, all owned elsewhere and outliving the
// delegate. The executable wires the Linux implementations; tests put fakes in.
struct RunnerSetupPlatform {
  const platform::BundleInfo* bundle = nullptr;
  platform::FileSystem* fileSystem = nullptr;
  platform::LoginItems* loginItems = nullptr;
  platform::AlertPresenter* alerts = nullptr;
  platform::Application* application = nullptr;
  std::shared_ptr<platform::LogSink> logSink;
  // The words the prompts name the computer and the installation with;
  // platform::platformWords() when not set.
  const platform::PlatformWords* words = nullptr;
  // The main thread's loop, which the launch task is bound to; platform::mainLoop()
  // when not set.
  asio::io_context* mainLoop = nullptr;
};

// What the launch flow reports for a pass that ended with an exception that is no
// platform error (docs/errors.md).
inline constexpr std::string_view kUnexpectedErrorDomain = "TavroRunnerSetup.UnexpectedError";
inline constexpr long kUnexpectedErrorCode = 0;

inline constexpr char kLogCategory[] = "Registration";

// The setup app's application delegate. All of it runs on the main thread.
class RunnerSetupDelegate : public platform::ApplicationDelegate {
 public:
  explicit RunnerSetupDelegate(RunnerSetupPlatform platform);
  ~RunnerSetupDelegate() override = default;
  RunnerSetupDelegate(const RunnerSetupDelegate&) = delete;
  RunnerSetupDelegate& operator=(const RunnerSetupDelegate&) = delete;

  // Starts the launch task on the main loop and returns: one pass, then the failure
  // alert and its log line if the pass failed, then the application terminates.
  void applicationDidFinishLaunching() override;

  // Subsystem: the setup app identifier; category "Registration".
  const platform::Logger logger;

  // One reconciliation pass of the login item against the installed build and
  // registration.json. Expected outcomes (consent refused, approval required)
  // complete normally; every failure throws platform::ErrorException with the
  // error as it came (a RegistrationError, a file or decoding error, or the
  // service's own), after which no further step has been taken.
  asio::awaitable<void> updateRegistration();

  // The two operations on the login item. Each completes, or throws the service's
  // error unchanged. Virtual so that the reconciler's tests can script them.
  virtual asio::awaitable<void> register_(std::shared_ptr<platform::LoginItemService> service,
                                          bool replacing);
  virtual asio::awaitable<void> unregister(std::shared_ptr<platform::LoginItemService> service);

  // The approval prompt; its first button opens the login-items settings, or,
  // where the platform cannot open them, shows in a second alert what to do
  // instead. Cannot fail.
  void showApproval();

  // How every prompt of the app is shown: the app comes to the front, then the
  // alert runs modally. Returns the button's response (1000 for the first).
  long runPrompt(const platform::Alert& alert);

  // The platform's words for the prompts, read when a prompt is shown.
  PromptWords promptWords() const;

 protected:
  const RunnerSetupPlatform& platformServices() const { return platform_; }

 private:
  asio::awaitable<void> launchTask();
  std::string currentBuild() const;
  bool askConsent();
  void save(const RegistrationStore& store, RegistrationState state) const;
  asio::awaitable<void> notEnabledBranch(RegistrationStore store, RegistrationState loaded,
                                         std::string build,
                                         std::shared_ptr<platform::LoginItemService> service);
  asio::awaitable<void> enabledBranch(RegistrationStore store, RegistrationState loaded,
                                      std::string build,
                                      std::shared_ptr<platform::LoginItemService> service);
  asio::awaitable<void> reregister(RegistrationStore store, std::string inEffect, std::string build,
                                   std::shared_ptr<platform::LoginItemService> service);
  asio::awaitable<void> registerAndConfirm(RegistrationStore store, std::string build,
                                           bool replacing,
                                           std::shared_ptr<platform::LoginItemService> service);

  RunnerSetupPlatform platform_;
};

// The program's entry: makes the delegate (which makes its logger), sets the
// accessory policy, makes the delegate the application's, and runs the event loop.
// `platform.application` is set to `application`. Returns 0 should the loop return.
int runnerSetupMain(platform::SharedApplication& application, RunnerSetupPlatform platform);

}  // namespace runner_setup
