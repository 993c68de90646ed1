#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/application/Alert.h"

namespace platform {

// What an alert that gets no real answer (its window closed, end of input, no way
// to show it) returns: the last button, which is the one that is not the default
// wherever there are two.
long otherButtonReturn(const Alert& alert);

// Whose window an alert is: the desktop file id (without ".desktop") that names
// the app to the shell, an icon for the window where the desktop has none, and
// the window's title, the app's name, by which taskbars and window lists show it
// (empty: no title).
struct AlertWindowIdentity {
  std::string applicationId;
  std::filesystem::path iconFile;
  std::string title;
};

// The alert as text on `outFd`, answered on `inFd`: a button's number, label,
// first word or first letter (any case; "2", "c", "cancel"), Enter for the
// first, end of input for the other button. Anything else asks again. An alert
// with one button only asks for Enter, and takes any answer.
class TerminalAlertPresenter final : public AlertPresenter {
 public:
  TerminalAlertPresenter(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}
  long runModal(const Alert& alert) override;

 private:
  int inFd_;
  int outFd_;
};

// For a process with neither a display nor a terminal: one line on `errFd`
// saying that the prompt could not be shown, and the other button at once.
class UnshownAlertPresenter final : public AlertPresenter {
 public:
  explicit UnshownAlertPresenter(int errFd) : errFd_(errFd) {}
  long runModal(const Alert& alert) override;

 private:
  int errFd_;
};

// Chooses for each alert, at the moment it is shown: a GTK dialog where a display
// is available, else the terminal prompt where `inFd` is a terminal (written to
// that terminal when `outFd` is none), else none.
class SystemAlertPresenter final : public AlertPresenter {
 public:
  explicit SystemAlertPresenter(AlertWindowIdentity identity = {}, int inFd = 0, int outFd = 1,
                                int errFd = 2)
      : identity_(std::move(identity)), inFd_(inFd), outFd_(outFd), errFd_(errFd) {}
  long runModal(const Alert& alert) override;

 private:
  AlertWindowIdentity identity_;
  int inFd_;
  int outFd_;
  int errFd_;
};

}  // namespace platform
