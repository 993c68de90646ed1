#pragma once

#include <string>
#include <vector>

namespace platform {

// runModal's result for the first button; the second is 1001, and so on.
inline constexpr long kAlertFirstButtonReturn = 1000;

// A modal alert: message text, informative text and its buttons in order, the
// first one the default.
struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  // Text for the user to copy, such as a command, shown after the informative
  // text: selectable in a window, on lines of its own on a terminal. Empty: none.
  std::string selectableText;
  // The informative text for when the alert is shown in a terminal, where it
  // differs: one that sends the user to a terminal reads oddly inside one.
  // Empty: the informative text.
  std::string informativeTextInTerminal = {};
};

// Shows an alert modally on the calling (main) thread and returns when a button
// was chosen: kAlertFirstButtonReturn + the button's index.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual long runModal(const Alert& alert) = 0;
};

}  // namespace platform
