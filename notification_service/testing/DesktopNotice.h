#pragma once

#include <sstream>
#include <string>

namespace tavro::testing {

// Standard error without the one line the extension's executable writes when its
// notifications cannot be shown on the desktop (no session bus or no notification
// server, as in most test runs), so that a test sees only the host's own messages.
inline std::string withoutDesktopNotice(const std::string& standardError) {
  std::istringstream lines(standardError);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("notifications are delivered but not shown on the desktop") != std::string::npos)
      continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace tavro::testing
