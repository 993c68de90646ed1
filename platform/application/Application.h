#pragma once

namespace platform {

// The shared application object of a windowless app, as the setup app uses it.
// The event loop itself lives in platform/async (the main io_context).
class Application {
 public:
  virtual ~Application() = default;

  // Brings the app to the front so that its next alert is seen.
  virtual void activate() = 0;

  // Ends the application: stops the event loop and exits the process with status 0.
  virtual void terminate() = 0;

  // As terminate(), with `exitStatus` as the process's exit status, so that whoever
  // launched the app can tell how it ended. An application object that ends no
  // process of its own (a test's) ends as terminate() does.
  virtual void terminateWithExitStatus(int exitStatus) {
    (void)exitStatus;
    terminate();
  }
};

}  // namespace platform
