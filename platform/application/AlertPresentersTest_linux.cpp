#include "platform/application/AlertPresenters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/fixtures/DialogDesktop.h"
#include "tests/fixtures/TempDir.h"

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
                     "systemctl --user unmask com.tavro.Tavro.AgentRunner.service",
                     "Run this command, then return to Tavro:"};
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
    const char* notShown;
  };
  static const Case kCases[] = {
      {"Enter alone takes the default", &kConsent, "\n", 1000, "1. Enable Runner (default)",
       nullptr},
      {"a number takes that button", &kConsent, "2\n", 1001, "2. Cancel", nullptr},
      {"blanks around the number", &kConsent, "  1 \n", 1000, nullptr, nullptr},
      {"the first letter", &kConsent, "e\n", 1000, nullptr, nullptr},
      {"the other first letter, in capitals", &kConsent, "C\n", 1001, nullptr, nullptr},
      {"the first word", &kConsent, "enable\n", 1000, nullptr, nullptr},
      {"the whole label, any case", &kConsent, "ENABLE runner\n", 1000, nullptr, nullptr},
      {"a label, no number", &kConsent, "cancel\n", 1001, nullptr, nullptr},
      {"a word no button has, then a number", &kConsent, "yes\n2\n", 1001,
       "Please type a number from 1 to 2, or one of e/c.", nullptr},
      {"a word that only begins a label", &kConsent, "enab\n2\n", 1001, nullptr, nullptr},
      {"out of range, then Enter", &kConsent, "3\n\n", 1000, "Please type a number from 1 to 2",
       nullptr},
      {"end of input takes the other button", &kConsent, "\x04", 1001, nullptr, nullptr},
      {"a blank line between the title and the text", &kConsent, "\n", 1000,
       "Enable the Tavro Agent Runner?\r\n\r\nThe runner connects", nullptr},
      {"one button: Enter, and no choice offered", &kFailure, "\n", 1000,
       "Install Tavro again.\r\n\r\nPress Enter for OK: ", "1. OK"},
      {"one button: whatever is typed dismisses it", &kFailure, "2\n", 1000, nullptr,
       "Please type"},
      {"one button: end of input", &kFailure, "\x04", 1000, nullptr, "a button's first letter"},
      {"a letter two buttons share asks again", &kSameLetter, "o\n2\n", 1001,
       "Please type a number from 1 to 2.\r\n", nullptr},
      {"the word of one of them", &kSameLetter, "other\n", 1001, nullptr, nullptr},
      {"the command stands on a line of its own", &kCommand, "\n", 1000,
       "\r\n    systemctl --user unmask com.tavro.Tavro.AgentRunner.service\r\n", nullptr},
      {"a terminal is not sent to a terminal", &kCommand, "\n", 1000,
       "Run this command, then return to Tavro:", "in a terminal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    pty.type(c.keys);
    const long answer = TerminalAlertPresenter(pty.slave(), pty.slave()).runModal(*c.alert);
    EXPECT_EQ(answer, c.expected);
    const std::string shown = pty.drain();
    EXPECT_NE(shown.find(c.alert->messageText), std::string::npos) << shown;
    if (c.alert->informativeTextInTerminal.empty()) {
      EXPECT_NE(shown.find(c.alert->informativeText), std::string::npos) << shown;
    }
    if (c.alsoShown) {
      EXPECT_NE(shown.find(c.alsoShown), std::string::npos) << shown;
    }
    if (c.notShown) {
      EXPECT_EQ(shown.find(c.notShown), std::string::npos) << shown;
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

// The probe's dialog as a desktop user meets it, on each desktop: X11 with a real
// window manager (openbox), and as a native Wayland client of weston and of sway.
// Its buttons are found where GTK drew them and pressed with the mouse or the
// keyboard, where the desktop takes them from a test.
using tavro::testing::DesktopKind;

constexpr char kProbeId[] = "com.example.AlertProbe";
constexpr char kProbeTitle[] = "Alert Probe";

class GtkAlertTest : public ::testing::TestWithParam<DesktopKind> {
 protected:
  void SetUp() override {
    desktop_ = tavro::testing::DialogDesktop::start(GetParam());
    if (!desktop_->failure().empty()) {
      GTEST_SKIP() << "no " << tavro::testing::desktopName(GetParam())
                   << " desktop for the window test: " << desktop_->failure();
    }
  }

  struct Shown {
    std::unique_ptr<tavro::testing::CapturedOutput> out =
        std::make_unique<tavro::testing::CapturedOutput>();
    std::unique_ptr<tavro::testing::CapturedOutput> err =
        std::make_unique<tavro::testing::CapturedOutput>();
    std::unique_ptr<tavro::testing::ChildProcess> probe;
    tavro::testing::DesktopWindow window;
    tavro::testing::WidgetReport report;
  };

  // Starts the probe with `alert` and waits for its window and all its buttons.
  void show(const Alert& alert, Shown& shown) {
    tavro::testing::EnvironmentChanges env = tavro::testing::gtkSanitizerSuppressions();
    env.merge(tavro::testing::gtkWidgetReport(report_));
    env.merge(desktop_->clientEnvironment());
    std::vector<std::string> argv = {TAVRO_ALERT_PROBE,
                                     std::string("--app-id=") + kProbeId,
                                     std::string("--title=") + kProbeTitle,
                                     alert.messageText,
                                     alert.informativeText,
                                     alert.selectableText};
    argv.insert(argv.end(), alert.buttons.begin(), alert.buttons.end());
    std::filesystem::remove(report_);
    shown.probe =
        std::make_unique<tavro::testing::ChildProcess>(tavro::testing::ChildProcess::spawn(
            argv,
            {.environmentChanges = env, .out = shown.out->stream(), .err = shown.err->stream()}));
    ASSERT_TRUE(shown.probe->started()) << shown.probe->failure();
    auto window = desktop_->waitForWindow(kProbeId, *shown.probe, 20s);
    ASSERT_TRUE(window) << "the dialog did not appear; the probe " << shown.probe->describe()
                        << "\nits standard error: " << shown.err->text().substr(0, 4000)
                        << "\nthe windows:\n"
                        << desktop_->windows();
    shown.window = *window;
    auto report =
        tavro::testing::waitForWidgetReport(report_, alert.buttons.size(), *shown.probe, 20s);
    ASSERT_TRUE(report) << "no buttons reported; the probe " << shown.probe->describe() << "\n"
                        << shown.err->text().substr(0, 4000);
    shown.report = *report;
  }

  // Clicks the button with that label where the report says it is on the screen.
  void click(const Shown& shown, const std::string& label) {
    const auto& buttons = shown.report.buttons;
    const auto button = std::find_if(buttons.begin(), buttons.end(),
                                     [&](const auto& b) { return b.label == label; });
    ASSERT_NE(button, buttons.end()) << "no button " << label;
    ASSERT_TRUE(desktop_->click(shown.window.originX + button->x + button->width / 2,
                                shown.window.originY + button->y + button->height / 2));
  }

  // Presses `key` once the dialog has the keyboard: a compositor gives a new
  // window the focus a moment after it is shown, and a key before that is lost.
  void pressKey(const Shown& shown, const std::string& key) {
    const auto focused = tavro::testing::waitForWidgetReport(
        report_,
        [](const tavro::testing::WidgetReport& report) {
          return std::any_of(report.windows.begin(), report.windows.end(),
                             [](const auto& window) { return window.active; });
        },
        *shown.probe, 20s);
    ASSERT_TRUE(focused) << "the dialog never had the keyboard; the probe "
                         << shown.probe->describe();
    ASSERT_TRUE(desktop_->pressKey(shown.window, key));
  }

  // The probe's answer once the dialog has gone.
  std::string answer(Shown& shown) {
    auto status = shown.probe->wait(20s);
    EXPECT_TRUE(status) << "the dialog did not close; the probe " << shown.probe->describe();
    return shown.out->text();
  }

  std::filesystem::path artifact(const std::string& name) const {
    return std::filesystem::path(TAVRO_ARTIFACTS_DIR) /
           (name + "-" + tavro::testing::desktopName(GetParam()) + ".png");
  }

  std::unique_ptr<tavro::testing::DialogDesktop> desktop_;
  tavro::testing::TempDir tmp_{"gtk-alert"};
  std::filesystem::path report_ = tmp_.path() / "widgets";
};

std::string desktopTestName(const ::testing::TestParamInfo<DesktopKind>& info) {
  return tavro::testing::desktopName(info.param);
}

// The dialog has no parent window: it is the app's only window, so the desktop
// lists it (taskbar, window list, Alt+Tab) under the title and app id it was given.
TEST_P(GtkAlertTest, TheDesktopListsItUnderItsTitleAndAppId) {
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show(kConsent, shown));
  EXPECT_EQ(shown.window.title, kProbeTitle);
  EXPECT_EQ(shown.window.applicationId, kProbeId);
  if (tavro::testing::XvfbDisplay* x11 = desktop_->x11()) {
    const std::string state = x11->windowProperty(shown.window.id, "_NET_WM_STATE");
    EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    // The window manager's own list, which taskbars and pagers show.
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(shown.window.id));
    EXPECT_NE(x11->rootProperty("_NET_CLIENT_LIST").find(hex), std::string::npos);
  }
  EXPECT_TRUE(desktop_->screenshotPng(artifact("gtk-alert-dialog")));
  if (GetParam() == DesktopKind::sway) {
    // sway's headless backend takes no input from a test; closing the window as its
    // title bar would answers the other button.
    ASSERT_TRUE(desktop_->close(shown.window));
    EXPECT_EQ(answer(shown), "response 1001\n");
  } else {
    ASSERT_NO_FATAL_FAILURE(pressKey(shown, "Return"));
    EXPECT_EQ(answer(shown), "response 1000\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, GtkAlertTest,
                         ::testing::Values(DesktopKind::x11, DesktopKind::weston,
                                           DesktopKind::sway),
                         desktopTestName);

// The desktops that take a test's mouse and keyboard.
class GtkAlertInputTest : public GtkAlertTest {};

TEST_P(GtkAlertInputTest, DefaultButtonIsMarkedAndPlacedLastAndEachButtonAnswers) {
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
    if (c.click) {
      ASSERT_NO_FATAL_FAILURE(click(shown, c.press));
    } else {
      ASSERT_NO_FATAL_FAILURE(pressKey(shown, c.press));
    }
    EXPECT_EQ(answer(shown), c.expected);
  }
}

TEST_P(GtkAlertInputTest, SelectableTextIsALabelTheUserCanCopy) {
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show(kCommand, shown));
  EXPECT_EQ(shown.report.selectable, std::vector<std::string>{kCommand.selectableText});
  ASSERT_EQ(shown.report.buttons.size(), 1u);
  EXPECT_TRUE(shown.report.buttons[0].suggested);
  // The default button keeps the focus, so Return still answers.
  ASSERT_NO_FATAL_FAILURE(pressKey(shown, "Return"));
  EXPECT_EQ(answer(shown), "response 1000\n");
}

INSTANTIATE_TEST_SUITE_P(Desktops, GtkAlertInputTest,
                         ::testing::Values(DesktopKind::x11, DesktopKind::weston), desktopTestName);

// How GTK lays the texts out is the same on every desktop: tried on X11.
class GtkAlertLayoutTest : public GtkAlertTest {
 protected:
  // The dialog's width and the layout of its label with `text`, then dismissed.
  std::pair<int, tavro::testing::RenderedText> layout(const Alert& alert, const std::string& text) {
    Shown shown;
    show(alert, shown);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_EQ(shown.report.windows.size(), 1u);
    const tavro::testing::RenderedText* rendered = shown.report.layoutOf(text);
    EXPECT_NE(rendered, nullptr) << "no label shows " << text;
    EXPECT_TRUE(desktop_->pressKey(shown.window, "Escape"));
    answer(shown);
    return {shown.report.windows.empty() ? 0 : shown.report.windows[0].width,
            rendered != nullptr ? *rendered : tavro::testing::RenderedText{}};
  }
};

// The command alert keeps its width however long the command: a long path wraps
// (at a space or a slash where it can), and the text to copy stays whole.
TEST_P(GtkAlertLayoutTest, ALongCommandWrapsWithinAFixedWidth) {
  const std::string folder = "/home/someone-with-a-rather-long-name/.config/autostart/";
  struct Case {
    const char* name;
    std::string command;
    size_t lines;  // at least
  };
  const Case cases[] = {
      {"a short command", "systemctl --user unmask a.service", 1},
      {"a path of 120 characters", "rm '" + folder + std::string(60, 'a') + ".desktop'", 2},
      {"a path of 400 characters", "rm '" + folder + std::string(340, 'b') + ".desktop'", 6},
  };
  std::vector<int> widths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Alert alert = kCommand;
    alert.selectableText = c.command;
    auto [width, rendered] = layout(alert, c.command);
    widths.push_back(width);
    EXPECT_GE(rendered.lines.size(), c.lines);
    EXPECT_LE(rendered.width, width);
  }
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_LE(widths[0], widths[1]);
  EXPECT_EQ(widths[1], widths[2]) << "the dialog grows with the command";
}

// A line never breaks inside a path of the informative text ("~/.config/" and
// "autostart" on two lines read as two words): the path sits at every offset
// from a line's end here, and each time it stays on one line. A path too long
// for a line still breaks, rather than widening the dialog.
TEST_P(GtkAlertLayoutTest, APathInTheTextIsNotBrokenInside) {
  const std::string path = "(~/.config/autostart),";
  std::string text = "Turn it on in";
  for (int i = 1; i <= 16; ++i)
    text += " " + std::string(static_cast<size_t>(i % 9 + 1), 'w') + " " + path;
  Alert alert = kConsent;
  alert.informativeText = text;
  auto [width, rendered] = layout(alert, text);
  ASSERT_GE(rendered.lines.size(), 5u);
  size_t whole = 0;
  for (const std::string& line : rendered.lines) {
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1))
      ++whole;
  }
  EXPECT_EQ(whole, 16u) << "a path was broken across lines:\n"
                        << ::testing::PrintToString(rendered.lines);

  alert.informativeText = text + " /a/folder/whose/name/is/longer/than/a/line/could/hold/at/all";
  auto [widthWithLongPath, renderedWithLongPath] = layout(alert, alert.informativeText);
  EXPECT_EQ(widthWithLongPath, width) << ::testing::PrintToString(renderedWithLongPath.lines);
}

INSTANTIATE_TEST_SUITE_P(Desktops, GtkAlertLayoutTest, ::testing::Values(DesktopKind::x11),
                         desktopTestName);

}  // namespace
}  // namespace platform
