#pragma once

namespace platform {

// The shared application object of a windowless app, as the setup app uses it.
// The event loop itself lives in platform/async (the main io_context).
class Application {
 public:
  virtual ~Application() = default;

  // Brings the app to the front so that its next alert is seen.
  virtual void activate() = 0;

  // Ends the application: stops the event loop and exits the process.
  virtual void terminate() = 0;
};

}  // namespace platform
