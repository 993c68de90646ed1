/*
 * Runs programs for tests and drives windows on a private X server. ChildProcess starts one
 * program, waits for it and kills it if it is still there at the end; runForOutput() builds on it
 * to collect a command's standard output. XvfbDisplay starts the server and, on request, a window
 * manager, then searches, clicks, types and takes pictures by running command-line tools against
 * its display name. gtkWidgetReport() supplies the environment that makes a GTK program report its
 * widgets, and waitForWidgetReport() waits for that report to settle and parses it.
 */
#include "platform/application/testing/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavro::testing {
namespace {

// Builds NAME=value strings from this process's environment with `changes` applied: a value sets
// or replaces the variable, an empty optional removes it.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Only the first '=' separates: A=b=c gives A the value b=c.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The null-terminated array that exec expects. The pointers lead into `strings`, which must stay
// alive and unchanged while they are in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keeps options that are already set, since the child's variable replaces the inherited one: with
// a=1 set, adding b=2 gives a=1:b=2.
std::string withOption(const char* variable, const std::string& option) {
  const char* old = std::getenv(variable);
  return old != nullptr && *old != '\0' ? std::string(old) + ":" + option : option;
}

}  // namespace

EnvironmentChanges gtkSanitizerSuppressions() {
  const std::string dir = TAVRO_GTK_SUPPRESSIONS_DIR;
  return {{"LSAN_OPTIONS", withOption("LSAN_OPTIONS", "suppressions=" + dir + "/lsan-gtk.supp")},
          {"TSAN_OPTIONS", withOption("TSAN_OPTIONS", "suppressions=" + dir + "/tsan-gtk.supp")}};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& env,
                           ChildStreams streams) {
  // Everything that allocates happens before the fork: if another thread held the heap lock at
  // that moment, the child would wait for it forever.
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envStrings);
  // Takes the place of each stream given as negative. Close-on-exec affects only this descriptor;
  // the copies dup2 makes at 0, 1 and 2 stay open in the program.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = ::fork();
  // The child leads a process group of its own, so that the destructor can also reach what it
  // started. execvpe returns only on failure, and the parent then sees exit status 127, so a
  // missing program still counts as started.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(streams.in >= 0 ? streams.in : devNull, 0);
    ::dup2(streams.out >= 0 ? streams.out : devNull, 1);
    ::dup2(streams.err >= 0 ? streams.err : devNull, 2);
    ::setpgid(0, 0);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
}

ChildProcess::~ChildProcess() {
  // Only for a child not yet reaped, because after that its pid may belong to another process. The
  // negative pid addresses the group; the second kill reaches a child that has not entered its
  // group yet. The wait removes the zombie.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() { return started() && !waitFor(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its wait status is kept and handed to later calls.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so a timeout of 0 still looks once; running() and describe() rely on
    // that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChildProcess::describe() {
  if (!started()) return "did not start";
  if (auto status = waitFor(std::chrono::milliseconds(0))) {
    // The stored status is the raw one and needs these macros: on Linux an exit with 3 is stored
    // as 768.
    if (WIFEXITED(*status)) return "exited with status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "was killed by signal " + std::to_string(WTERMSIG(*status));
    return "ended with wait status " + std::to_string(*status);
  }
  // wchan names the kernel function the process sleeps in, a hint at where a hung child is stuck.
  std::ifstream wchan("/proc/" + std::to_string(pid_) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return "is still running (waiting in " + (where.empty() ? std::string("?") : where) + ")";
}

// A file in memory rather than a pipe: it does not block a child that writes more than a pipe
// holds, and needs no reader while the child runs.
CapturedOutput::CapturedOutput() : fd_(::memfd_create("child-output", MFD_CLOEXEC)) {}

CapturedOutput::~CapturedOutput() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads from the start at each call. pread leaves the file offset alone, which a descriptor
// duplicated into a child shares; moving it would change where the child writes next.
std::string CapturedOutput::text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  ssize_t n = 0;
  while (fd_ >= 0 && (n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Gives the output only if the command exits with 0 in time; otherwise what was read is dropped.
// One deadline covers both the reading and the wait for the exit.
std::optional<std::string> runForOutput(const std::vector<std::string>& argv,
                                        const EnvironmentChanges& env,
                                        std::chrono::milliseconds timeout) {
  int fds[2];
  // Close-on-exec keeps the program from inheriting spare copies of the pipe. Our write end is
  // closed right after the start, since the read would not reach end of file while it is open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ChildProcess child(argv, env, ChildStreams{-1, fds[1], -1});
  ::close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // What is left of the timeout, but at least 0. A child that is still running then is killed by
  // its destructor on return.
  auto status = child.waitFor(std::chrono::milliseconds(std::max<long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
             .count())));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return out;
}

EnvironmentChanges gtkWidgetReport(const std::filesystem::path& file) {
  return {{"GTK_MODULES", std::string(TAVRO_GTK_WIDGET_REPORT)},
          {"TAVRO_GTK_REPORT", file.string()}};
}

// Returns a report that has stayed the same for kSettled and lists at least `buttons` buttons, or
// nullopt when the time is up or the owner has ended.
std::optional<WidgetReport> waitForWidgetReport(const std::filesystem::path& file, size_t buttons,
                                                ChildProcess& owner,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The window manager may still move the window after it first appears: the
  // report counts once it has stayed the same for a while.
  constexpr auto kSettled = std::chrono::milliseconds(400);
  std::string previous;
  auto sameSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && owner.running()) {
    // A file that does not exist yet reads as empty text. That can settle too, but passes the
    // count below only if `buttons` is 0.
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto now = std::chrono::steady_clock::now();
    // Each change restarts the clock: a text that last changes 300 ms after it appeared is
    // accepted at about 700 ms.
    if (text != previous) {
      previous = text;
      sameSince = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (now - sameSince < kSettled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    WidgetReport report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("selectable ", 0) == 0) {
        report.selectable.push_back(line.substr(11));
        continue;
      }
      if (line.rfind("label ", 0) == 0) {
        report.labels.push_back(line.substr(6));
        continue;
      }
      ReportedButton button;
      int suggested = 0;
      int consumed = 0;
      // The label may contain spaces, so it is cut from the line instead of scanned. %n stores the
      // characters consumed and does not count in the result, hence 5. For "button 320 350 80 30 1
      // OK" it stores 23, and the rest is OK.
      if (std::sscanf(line.c_str(), "button %d %d %d %d %d %n", &button.x, &button.y, &button.width,
                      &button.height, &suggested, &consumed) == 5) {
        button.suggested = suggested != 0;
        button.label = line.substr(static_cast<size_t>(consumed));
        report.buttons.push_back(button);
      }
    }
    if (report.buttons.size() >= buttons) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// On failure name_ stays empty and failure_ holds the reason, which startWindowManager() hands on.
XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // The server writes its display number to this descriptor once it is ready.
  int displayFd = ::fcntl(fds[1], F_DUPFD, 10);  // not close-on-exec
  ::close(fds[1]);
  // -noreset: by default the server regenerates each time its last client leaves
  // (an xdotool run, a finished dialog) and drops a client that connects in that
  // moment, so the next program's display would fail to open.
  std::vector<std::string> argv = {"Xvfb",        "-displayfd", std::to_string(displayFd),
                                   "-noreset",    "-screen",    "0",
                                   "1024x768x24", "-nolisten",  "tcp"};
  // The server finds the pipe by the number in its arguments, so that copy has to survive exec; 10
  // or above keeps it clear of the streams the child replaces. Closing our copy afterwards lets
  // the read end when the server dies.
  server_.emplace(argv, EnvironmentChanges{}, ChildStreams{});
  ::close(displayFd);
  if (!server_->started()) {
    ::close(fds[0]);
    failure_ = "Xvfb could not be started";
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Waits in slices of 200 ms, so that a dead server is noticed long before the 15 seconds are
  // over. The number may arrive in pieces and is complete at the line break: "99\n" becomes the
  // name ":99".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    if (!server_->running()) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    failure_ = "Xvfb did not start (is the package xvfb installed?)";
    server_.reset();
    return;
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  // The window manager is a client of the server, so it goes first. The server is asked to end by
  // itself and is killed by its ChildProcess only if it has not done so in 5 seconds.
  windowManager_.reset();
  if (server_ && server_->started()) {
    ::kill(server_->pid(), SIGTERM);
    server_->waitFor(std::chrono::seconds(5));
  }
}

// Polls until the owner has a visible window of the class and returns its id. With --all, xdotool
// requires every condition given, not just one of them.
std::optional<std::string> XvfbDisplay::waitForVisibleWindow(const std::string& windowClass,
                                                             ChildProcess& owner,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // An owner that has ended shows nothing more; the caller says how it ended.
    if (!owner.running()) return std::nullopt;
    // By the owner's pid too: a window of an earlier program of the same class
    // can outlive it until the server has read all it sent.
    auto out = runForOutput({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                             std::to_string(owner.pid()), "--class", windowClass},
                            {{"DISPLAY", name_}}, std::chrono::seconds(5));
    // xdotool prints one id per line; the first is taken.
    if (out && !out->empty()) return out->substr(0, out->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// The key goes to whichever window has the focus, so the focus is moved first, and --sync waits
// until it has arrived.
bool XvfbDisplay::pressKey(const std::string& windowId, const std::string& key) {
  return runForOutput({"xdotool", "windowfocus", "--sync", windowId, "key", key},
                      {{"DISPLAY", name_}})
      .has_value();
}

bool XvfbDisplay::screenshot(const std::filesystem::path& file) {
  auto image = runForOutput({"xwd", "-root", "-silent", "-display", name_}, {});
  if (!image || image->empty()) return false;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << *image;
  return true;
}

bool XvfbDisplay::screenshotPng(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  // The shell returns the status of the last command in the pipeline only, hence the check that
  // the picture is not empty.
  const std::string command = "xwd -root -silent -display '" + name_ +
                              "' | xwdtopnm 2>/dev/null | pnmtopng > '" + file.string() + "'";
  return runForOutput({"sh", "-c", command}, {}).has_value() &&
         std::filesystem::file_size(file) > 0;
}

// Returns an empty string on success and otherwise a sentence part that says what went wrong.
std::string XvfbDisplay::startWindowManager() {
  if (name_.empty()) return failure_;
  windowManager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                         EnvironmentChanges{{"DISPLAY", name_}}, ChildStreams{});
  if (!windowManager_->started()) return "openbox could not be started";
  // A window manager announces itself on the root window (EWMH).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!windowManager_->running()) {
      return "openbox " + windowManager_->describe() + " (is the package openbox installed?)";
    }
    // A running process is not yet a managing one: clients should wait until the property holds a
    // window, which xprop prints after "window id #".
    auto out = runForOutput({"xprop", "-root", "-display", name_, "_NET_SUPPORTING_WM_CHECK"}, {});
    if (out && out->find("window id #") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "openbox did not take over the display";
}

// Takes screen coordinates, as the widget report gives them: the middle of a button reported as
// 320 350 80 30 is 360, 365.
bool XvfbDisplay::click(int x, int y) {
  return runForOutput(
             {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
             {{"DISPLAY", name_}})
      .has_value();
}

// An empty result means that xprop failed; otherwise it is xprop's whole output, with the
// property's name in it.
std::string XvfbDisplay::windowProperty(const std::string& windowId, const std::string& name) {
  auto out = runForOutput({"xprop", "-display", name_, "-id", windowId, name}, {});
  return out ? *out : std::string();
}

// Meant for messages: a failure comes back as text in place of the tree.
std::string XvfbDisplay::windowTree() {
  auto tree = runForOutput({"xwininfo", "-root", "-tree", "-display", name_}, {});
  return tree ? *tree : std::string("(xwininfo failed; is the package x11-utils installed?)");
}

}  // namespace tavro::testing
