#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "platform/application/Application.h"

namespace platform {

// The callbacks the application makes to its delegate.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Called once, on the event loop, when the loop has started.
  virtual void applicationDidFinishLaunching() = 0;
};

// How the app appears: accessory (1) is a windowless app with no taskbar entry
// and no menu of its own, whose only windows are the alerts it shows.
enum class ActivationPolicy : long { regular = 0, accessory = 1, prohibited = 2 };

// The application object of a windowless app on the main thread's event loop.
class SharedApplication final : public Application {
 public:
  using ProcessExit = void (*)(int status);

  // `exitProcess` ends the process at terminate(); the product's is std::exit.
  SharedApplication(asio::io_context& loop, ProcessExit exitProcess);
  SharedApplication(const SharedApplication&) = delete;
  SharedApplication& operator=(const SharedApplication&) = delete;

  // The process's application object, on platform::mainLoop(), ending the process
  // with std::exit.
  static SharedApplication& sharedApplication();

  void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
  ActivationPolicy activationPolicy() const { return policy_; }

  // Not owned: whoever made the delegate keeps it alive for the whole run.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Runs the event loop on the calling thread: tells the delegate that launching
  // has finished, then keeps running, idle or not, until terminate().
  // Returns only if terminate()'s process exit returns.
  void run();

  // A windowless app has nothing to raise; being active makes the next alert
  // come up in front of other windows (the presenters present every alert so).
  void activate() override { active_ = true; }
  bool isActive() const { return active_; }

  // Stops the event loop and ends the process through `exitProcess` with status 0,
  // or with `exitStatus`.
  void terminate() override;
  void terminateWithExitStatus(int exitStatus) override;

 private:
  asio::io_context& loop_;
  ProcessExit exitProcess_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  ApplicationDelegate* delegate_ = nullptr;
  bool active_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
};

}  // namespace platform
