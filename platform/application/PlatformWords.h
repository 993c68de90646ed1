#pragma once

#include <string_view>

namespace platform {

// How this platform names what an app's sentences mention, so that the app's
// texts read true wherever it runs.
struct PlatformWords {
  // The computer the app runs on, after "on": macOS "this Mac".
  std::string_view thisComputer;
  // What follows "Install <app>" to say how the platform expects an app to be
  // installed: macOS "in Applications".
  std::string_view installWhere;
};

const PlatformWords& platformWords();

}  // namespace platform
