#include "platform/application/AlertPresenters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const Alert kConsent{"Enable the Tavro Agent Runner?",
                     "The runner connects your Tavro agents to supported tools on this computer.",
                     {"Enable Runner", "Cancel"},
                     {}};
const Alert kFailure{"Couldn’t set up the Tavro Agent Runner", "Install Tavro again.", {"OK"}, {}};
const Alert kCommand{"Allow the Tavro Agent Runner",
                     "Run this command in a terminal, then return to Tavro:",
                     {"OK"},
                     "systemctl --user unmask com.tavro.Tavro.AgentRunner.service"};
// Two buttons that start with the same letter: a letter names neither.
const Alert kSameLetter{"Choose", "", {"Open Tweaks", "Other"}, {}};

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

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Everything the slave side wrote so far (echo included).
  std::string drain() const {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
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
      {"the first letter", &kConsent, "e\n", 1000, nullptr},
      {"the other first letter, in capitals", &kConsent, "C\n", 1001, nullptr},
      {"the first word", &kConsent, "enable\n", 1000, nullptr},
      {"the whole label, any case", &kConsent, "ENABLE runner\n", 1000, nullptr},
      {"a label, no number", &kConsent, "cancel\n", 1001, nullptr},
      {"a word no button has, then a number", &kConsent, "yes\n2\n", 1001,
       "Please type a number from 1 to 2, or one of e/c."},
      {"a word that only begins a label", &kConsent, "enab\n2\n", 1001, nullptr},
      {"out of range, then Enter", &kConsent, "3\n\n", 1000, "Please type a number from 1 to 2"},
      {"end of input takes the other button", &kConsent, "\x04", 1001, nullptr},
      {"end of input on a one-button alert", &kFailure, "\x04", 1000, "1. OK (default)"},
      {"a letter two buttons share asks again", &kSameLetter, "o\n2\n", 1001,
       "Please type a number from 1 to 2.\r\n"},
      {"the word of one of them", &kSameLetter, "other\n", 1001, nullptr},
      {"the command stands on a line of its own", &kCommand, "\n", 1000,
       "\r\n    systemctl --user unmask com.tavro.Tavro.AgentRunner.service\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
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
  long answer = -1;
  std::string stderrText;
  std::string stdoutText;    // when standard output was a pipe
  std::string terminalText;  // what the child wrote on its terminal
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

ChildOutcome presentInChild(const char* display, bool terminalInput, const std::string& keys,
                            bool stdoutToPipe = false) {
  using tavro::testing::Stream;
  tavro::testing::SpawnOptions options{
      .environmentChanges = {{"WAYLAND_DISPLAY", std::nullopt},
                             {"DISPLAY",
                              display ? std::optional<std::string>(display) : std::nullopt}},
      // Left unset, a stream is the terminal.
      .out = stdoutToPipe    ? Stream::capture()
             : terminalInput ? Stream{}
                             : Stream::inherit(),
      .err = Stream::capture(),
      .terminal = terminalInput};
  tavro::testing::ChildProcess child = tavro::testing::ChildProcess::fork(
      [] {
        const long answer = SystemAlertPresenter().runModal(kConsent);
        return static_cast<int>(answer - kAlertFirstButtonReturn);
      },
      std::move(options));
  EXPECT_TRUE(child.started()) << child.failure();
  ChildOutcome outcome;
  if (terminalInput) {
    EXPECT_EQ(::write(child.terminal(), keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
    outcome.terminalText = readAll(child.terminal());  // ends with EIO once the child is gone
  }
  const auto status = child.wait(60s);
  outcome.stderrText = child.standardError();
  outcome.stdoutText = child.standardOutput();
  if (status && !status->signalled) outcome.answer = kAlertFirstButtonReturn + status->code;
  return outcome;
}

TEST(SystemAlertPresenterTest, UsesTheTerminalWhenThereIsNoDisplay) {
  ChildOutcome outcome = presentInChild(nullptr, true, "2\n");
  EXPECT_EQ(outcome.answer, 1001);
  EXPECT_EQ(outcome.stderrText, "");
  EXPECT_NE(outcome.terminalText.find(kConsent.messageText), std::string::npos);
}

TEST(SystemAlertPresenterTest, WritesToTheTerminalItReadsFromWhenStandardOutputIsNoTerminal) {
  ChildOutcome outcome = presentInChild(nullptr, true, "c\n", /*stdoutToPipe=*/true);
  EXPECT_EQ(outcome.answer, 1001);
  EXPECT_EQ(outcome.stdoutText, "") << "the prompt went to standard output";
  EXPECT_NE(outcome.terminalText.find(kConsent.messageText), std::string::npos)
      << outcome.terminalText;
  EXPECT_NE(outcome.terminalText.find("Press Enter for the default"), std::string::npos);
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

// The probe's dialog on an X server with a real window manager (openbox), as a
// desktop user sees it: its buttons found where GTK drew them and pressed with the
// mouse or the keyboard.
class GtkAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.failure().empty())
      GTEST_SKIP() << "no X server for the window test: " << display_.failure();
    if (std::string why = display_.startWindowManager(); !why.empty())
      GTEST_SKIP() << "no window manager for the window test: " << why;
  }

  struct Shown {
    std::unique_ptr<tavro::testing::CapturedOutput> out =
        std::make_unique<tavro::testing::CapturedOutput>();
    std::unique_ptr<tavro::testing::CapturedOutput> err =
        std::make_unique<tavro::testing::CapturedOutput>();
    std::unique_ptr<tavro::testing::ChildProcess> probe;
    std::string window;
    tavro::testing::WidgetReport report;
  };

  // Starts the probe with `alert` and waits for its window and all its buttons.
  void show(const Alert& alert, Shown& shown) {
    tavro::testing::EnvironmentChanges env = tavro::testing::gtkSanitizerSuppressions();
    env.merge(tavro::testing::gtkWidgetReport(report_));
    env["DISPLAY"] = display_.name();
    env["WAYLAND_DISPLAY"] = std::nullopt;
    std::vector<std::string> argv = {TAVRO_ALERT_PROBE, alert.messageText, alert.informativeText,
                                     alert.selectableText};
    argv.insert(argv.end(), alert.buttons.begin(), alert.buttons.end());
    std::filesystem::remove(report_);
    shown.probe =
        std::make_unique<tavro::testing::ChildProcess>(tavro::testing::ChildProcess::spawn(
            argv,
            {.environmentChanges = env, .out = shown.out->stream(), .err = shown.err->stream()}));
    ASSERT_TRUE(shown.probe->started()) << shown.probe->failure();
    auto window = display_.waitForVisibleWindow("AlertProbe", *shown.probe, 20s);
    ASSERT_TRUE(window) << "the dialog did not appear; the probe " << shown.probe->describe()
                        << "\nits standard error: " << shown.err->text().substr(0, 4000)
                        << "\nthe windows:\n"
                        << display_.windowTree();
    shown.window = *window;
    auto report =
        tavro::testing::waitForWidgetReport(report_, alert.buttons.size(), *shown.probe, 20s);
    ASSERT_TRUE(report) << "no buttons reported; the probe " << shown.probe->describe() << "\n"
                        << shown.err->text().substr(0, 4000);
    shown.report = *report;
  }

  // The probe's answer once the dialog has gone.
  std::string answer(Shown& shown) {
    auto status = shown.probe->wait(20s);
    EXPECT_TRUE(status) << "the dialog did not close; the probe " << shown.probe->describe();
    return shown.out->text();
  }

  tavro::testing::XvfbDisplay display_;
  tavro::testing::TempDir tmp_{"gtk-alert"};
  std::filesystem::path report_ = tmp_.path() / "widgets";
};

TEST_F(GtkAlertTest, DefaultButtonIsMarkedAndPlacedLastAndEachButtonAnswers) {
  struct Case {
    const char* name;
    const char* press;  // a button's label to click, or a key
    bool click;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"clicking the default button", "Enable Runner", true, "response 1000\n"},
      {"clicking the other button", "Cancel", true, "response 1001\n"},
      {"Return presses the default button", "Return", false, "response 1000\n"},
      {"Escape closes it: the other button", "Escape", false, "response 1001\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(show(kConsent, shown));
    const auto& buttons = shown.report.buttons;
    ASSERT_EQ(buttons.size(), 2u);
    // GTK's order, as GNOME's and most GTK desktops' dialogs have it: the
    // affirmative default at the right, marked as GTK marks it.
    EXPECT_EQ(buttons[0].label, "Cancel");
    EXPECT_EQ(buttons[1].label, "Enable Runner");
    EXPECT_LT(buttons[0].x, buttons[1].x);
    EXPECT_FALSE(buttons[0].suggested);
    EXPECT_TRUE(buttons[1].suggested);
    // Above other windows while it waits for the answer.
    EXPECT_NE(display_.windowProperty(shown.window, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"),
              std::string::npos);
    if (std::string(c.name) == "clicking the default button") {
      EXPECT_TRUE(display_.screenshotPng(std::filesystem::path(TAVRO_ARTIFACTS_DIR) /
                                         "gtk-alert-dialog.png"));
    }
    if (c.click) {
      const auto button = std::find_if(buttons.begin(), buttons.end(),
                                       [&](const auto& b) { return b.label == c.press; });
      ASSERT_NE(button, buttons.end());
      ASSERT_TRUE(display_.click(button->x + button->width / 2, button->y + button->height / 2));
    } else {
      ASSERT_TRUE(display_.pressKey(shown.window, c.press));
    }
    EXPECT_EQ(answer(shown), c.expected);
  }
}

TEST_F(GtkAlertTest, SelectableTextIsALabelTheUserCanCopy) {
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show(kCommand, shown));
  EXPECT_EQ(shown.report.selectable, std::vector<std::string>{kCommand.selectableText});
  ASSERT_EQ(shown.report.buttons.size(), 1u);
  EXPECT_TRUE(shown.report.buttons[0].suggested);
  // The default button keeps the focus, so Return still answers.
  ASSERT_TRUE(display_.pressKey(shown.window, "Return"));
  EXPECT_EQ(answer(shown), "response 1000\n");
}

}  // namespace
}  // namespace platform
