/*
 * Checks the terminal prompt, the choice of presenter and the GTK dialog, using a pseudo-terminal,
 * a child process with its own display and input, and a probe program on an X server. The terminal
 * cases run inside the test process. The choice of presenter runs in a forked child, whose exit
 * status carries the button's index back to the parent. The dialog cases wait for the probe's
 * window, press a key and compare what the probe wrote to standard output; they are skipped where
 * no X server can be had.
 */
#include "platform/application/AlertPresenters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/application/testing/Processes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const Alert kConsent{"Enable the Tavro Agent Runner?",
                     "The runner connects your Tavro agents to supported tools on this Mac.",
                     {"Enable Runner", "Cancel"}};
// With a single button the default and the other button are the same, so end of input also gives
// 1000.
const Alert kFailure{
    "Couldn’t set up the Tavro Agent Runner", "Install Tavro in Applications.", {"OK"}};

// A pseudo-terminal whose slave side the presenter reads and writes, as it would
// its controlling terminal.
class Pty {
 public:
  Pty() { EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // Writing to the master side acts as typing: the terminal processes the keys before the slave
  // side reads them, which is what turns \x04 into end of input.
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Everything the slave side wrote so far (echo included).
  std::string drain() const {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // The slave side stays open in this object, so a further read would block rather than report
    // an end. A pause of 100 ms without new output is taken as the end instead.
    while (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(TerminalAlertPresenterTest, AnswersThroughARealTerminal) {
  struct Case {
    const char* name;
    const Alert* alert;
    const char* keys;  // \x04 is the terminal's end-of-input key
    long expected;
    const char* alsoShown;
  };
  static const Case kCases[] = {
      {"Enter alone takes the default", &kConsent, "\n", 1000, "1. Enable Runner (default)"},
      {"a number takes that button", &kConsent, "2\n", 1001, "2. Cancel"},
      {"blanks around the number", &kConsent, "  1 \n", 1000, nullptr},
      {"a word, then a number", &kConsent, "yes\n2\n", 1001, "Please type a number from 1 to 2."},
      {"out of range, then Enter", &kConsent, "3\n\n", 1000, "Please type a number from 1 to 2."},
      {"end of input takes the other button", &kConsent, "\x04", 1001, nullptr},
      {"end of input on a one-button alert", &kFailure, "\x04", 1000, "1. OK (default)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    // The keys go in before the presenter runs and wait in the terminal until they are read, so no
    // second thread is needed. With "yes\n2\n" the first line is refused, the prompt comes again,
    // and the second line gives 1000 + 2 - 1 = 1001.
    pty.type(c.keys);
    const long answer = TerminalAlertPresenter(pty.slave(), pty.slave()).runModal(*c.alert);
    EXPECT_EQ(answer, c.expected);
    const std::string shown = pty.drain();
    EXPECT_NE(shown.find(c.alert->messageText), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.alert->informativeText), std::string::npos) << shown;
    if (c.alsoShown) {
      EXPECT_NE(shown.find(c.alsoShown), std::string::npos) << shown;
    }
  }
}

// The choice of presenter depends on the process's display and standard input,
// so each case runs as a child with those set up.
struct ChildOutcome {
  // Stays -1 when the child did not exit normally, a value that no case expects.
  long answer = -1;
  std::string stderrText;
};

ChildOutcome presentInChild(const char* display, bool terminalInput, const std::string& keys) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  int master = -1;
  // forkpty makes the new terminal the child's standard input, output and error. Standard error is
  // then moved to the pipe, so the prompt and the fallback's line arrive apart.
  pid_t pid = terminalInput ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    if (!terminalInput) {
      int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, 0);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    if (display) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    const long answer = SystemAlertPresenter().runModal(kConsent);
    ::_exit(static_cast<int>(answer - kAlertFirstButtonReturn));
  }
  ::close(err[1]);
  if (terminalInput) {
    EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  ChildOutcome outcome;
  char buf[4096];
  ssize_t n = 0;
  // The loop ends when the last write end of the pipe is closed, so the parent has to close its
  // own copy first. Reading before waitpid keeps a child that writes a lot from blocking on a full
  // pipe while the parent waits for it.
  while ((n = ::read(err[0], buf, sizeof buf)) > 0)
    outcome.stderrText.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Closed only once the child has ended, because closing the master side hangs up the terminal
  // and could stop the child before it answers.
  if (master >= 0) ::close(master);
  // An exit status holds only 8 bits, so the child passes the index, 0 or 1, and 1000 is added
  // back here.
  if (WIFEXITED(status)) outcome.answer = kAlertFirstButtonReturn + WEXITSTATUS(status);
  return outcome;
}

TEST(SystemAlertPresenterTest, UsesTheTerminalWhenThereIsNoDisplay) {
  ChildOutcome outcome = presentInChild(nullptr, true, "2\n");
  EXPECT_EQ(outcome.answer, 1001);
  // The fallback presenter would have written a line here, so an empty text shows that the
  // terminal gave the answer.
  EXPECT_EQ(outcome.stderrText, "");
}

TEST(SystemAlertPresenterTest, WithNeitherDisplayNorTerminalAnswersTheOtherButtonAndSaysSo) {
  struct Case {
    const char* name;
    const char* display;
  };
  // A display that nothing serves makes GTK fail softly to the next presenter.
  static constexpr Case kCases[] = {{"no display", nullptr}, {"a display nobody serves", ":4093"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = presentInChild(c.display, false, "");
    EXPECT_EQ(outcome.answer, 1001);
    const std::string& err = outcome.stderrText;
    EXPECT_NE(err.find("could not show the prompt"), std::string::npos) << err;
    EXPECT_NE(err.find(kConsent.messageText), std::string::npos) << err;
    EXPECT_NE(err.find("answered \"Cancel\""), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

TEST(GtkAlertTest, ShowsAModalDialogInARealWindowWhoseDefaultIsTheFirstButton) {
  tavro::testing::XvfbDisplay display;
  if (!display.failure().empty())
    GTEST_SKIP() << "no X server for the window test: " << display.failure();

  struct Case {
    const char* name;
    const char* key;
    const char* expected;
  };
  // Escape picks no button, so the last one is expected: 1000 + 2 - 1 = 1001.
  static constexpr Case kCases[] = {
      {"Return presses the default button", "Return", "response 1000\n"},
      {"Escape closes it: the other button", "Escape", "response 1001\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tavro::testing::CapturedOutput out;
    tavro::testing::CapturedOutput err;
    tavro::testing::EnvironmentChanges env = tavro::testing::gtkSanitizerSuppressions();
    env["DISPLAY"] = display.name();
    env["WAYLAND_DISPLAY"] = std::nullopt;
    tavro::testing::ChildProcess probe({TAVRO_ALERT_PROBE, kConsent.messageText,
                                        kConsent.informativeText, "Enable Runner", "Cancel"},
                                       env, tavro::testing::ChildStreams{-1, out.fd(), err.fd()});
    ASSERT_TRUE(probe.started());
    // The key press needs this window as its target, so the test waits up to 20 seconds for it to
    // appear.
    auto window = display.waitForVisibleWindow("AlertProbe", probe, 20s);
    ASSERT_TRUE(window) << "the dialog did not appear; the probe " << probe.describe()
                        << "\nits output: " << out.text()
                        << "\nits standard error: " << err.text().substr(0, 4000)
                        << "\nthe windows:\n"
                        << display.windowTree();
    if (std::string(c.key) == "Return") {
      EXPECT_TRUE(
          display.screenshot(std::filesystem::path(TAVRO_ARTIFACTS_DIR) / "gtk-alert-dialog.xwd"));
    }
    ASSERT_TRUE(display.pressKey(*window, c.key));
    auto status = probe.waitFor(20s);
    ASSERT_TRUE(status) << "the dialog did not close; the probe " << probe.describe();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the probe " << probe.describe() << "\n"
        << err.text().substr(0, 4000);
    EXPECT_EQ(out.text(), c.expected);
  }
}

}  // namespace
}  // namespace platform
