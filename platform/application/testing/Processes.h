#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {

// Changes to the test's own environment for a child: a value sets, nullopt unsets.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// For a child that shows GTK dialogs in a sanitizer build: suppressions for what
// the uninstrumented GTK stack leaks and does between its own threads, added to
// any sanitizer options the test already has.
EnvironmentChanges gtkSanitizerSuppressions();

// How a child's standard streams are connected; -1 means /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A program run by a test: started at once, killed if it is still running when
// the object goes away.
class ChildProcess final {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& env,
               ChildStreams streams);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The raw wait status once the child ended within `timeout`, else nullopt.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  bool running();
  // For a failure message: how it ended, or what it is waiting in if it has not.
  std::string describe();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A child's output kept in an anonymous file, so it can be read whether or not
// the child has ended, without a pipe that could fill up.
class CapturedOutput final {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  int fd() const { return fd_; }
  // Everything written so far.
  std::string text() const;

 private:
  int fd_ = -1;
};

// Runs a command to its end (at most `timeout`) and returns its standard output,
// or nullopt when it failed or took too long.
std::optional<std::string> runForOutput(
    const std::vector<std::string>& argv, const EnvironmentChanges& env,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What the GTK module in GtkWidgetReport.cpp saw of a program's windows.
struct ReportedButton {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool suggested = false;  // has the style class "suggested-action"
  std::string label;
};
struct WidgetReport {
  std::vector<ReportedButton> buttons;  // in the order GTK holds them (left to right)
  std::vector<std::string> labels;      // texts of the other labels, in order
  std::vector<std::string> selectable;  // texts of selectable labels
};

// Environment that makes a GTK program load that module, reporting to `file`.
EnvironmentChanges gtkWidgetReport(const std::filesystem::path& file);
// The report once it lists at least `buttons` buttons (within `timeout`, while
// `owner` runs), else nullopt.
class ChildProcess;
std::optional<WidgetReport> waitForWidgetReport(const std::filesystem::path& file, size_t buttons,
                                                ChildProcess& owner,
                                                std::chrono::milliseconds timeout);

// An X server of the test's own on a display that the server picks (-displayfd).
class XvfbDisplay final {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Empty once the server is up; else why it could not start, for GTEST_SKIP.
  const std::string& failure() const { return failure_; }
  // ":<number>"
  const std::string& name() const { return name_; }

  // The id of a visible window of that class that `owner` made (its _NET_WM_PID),
  // waiting for one up to `timeout`; nullopt at once if `owner` ends first.
  std::optional<std::string> waitForVisibleWindow(const std::string& windowClass,
                                                  ChildProcess& owner,
                                                  std::chrono::milliseconds timeout);
  // Focuses the window (nothing has the focus without a window manager), then
  // presses `key` in it.
  bool pressKey(const std::string& windowId, const std::string& key);
  // The whole screen as an xwd file.
  bool screenshot(const std::filesystem::path& file);
  // The whole screen as a PNG file (netpbm's xwdtopnm and pnmtopng).
  bool screenshotPng(const std::filesystem::path& file);

  // Starts a real window manager (openbox) on the display and waits until it
  // manages windows. Empty once it does, else why not, for GTEST_SKIP.
  std::string startWindowManager();
  // A left click at a point of the screen, as a user's mouse makes it.
  bool click(int x, int y);
  // A window's property as xprop prints it ("WM_CLASS(STRING) = ..."), or empty.
  std::string windowProperty(const std::string& windowId, const std::string& name);
  // Every window the server has, mapped or not (xwininfo -root -tree), for a
  // failure message.
  std::string windowTree();

 private:
  std::optional<ChildProcess> server_;
  std::optional<ChildProcess> windowManager_;
  std::string name_;
  std::string failure_;
};

}  // namespace tavro::testing
