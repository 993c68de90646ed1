/*
 * Puts an alert to the user on Linux and returns the answer as kAlertFirstButtonReturn plus the
 * chosen button's index. SystemAlertPresenter tries a GTK dialog when a display is named, then a
 * prompt on the terminal, and last a line on the error descriptor saying that the alert could not
 * be shown. The terminal prompt matches each typed line against the buttons and repeats until one
 * fits or input ends. Where no choice can be had, the answer is the last button, as
 * otherButtonReturn computes it.
 */
#include "platform/application/AlertPresenters.h"
#include "platform/application/GtkAlert_linux.h"
#include "platform/foundation/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kDefaultMark = " (default)";
constexpr std::string_view kChoosePrompt =
    "Press Enter for the default, or type a number or a button's first letter: ";
// An alert with one button has nothing to choose: Enter dismisses it.
constexpr std::string_view kDismissPrompt = "Press Enter for ";
constexpr std::string_view kChooseAgain = "Please type a number from 1 to ";
constexpr std::string_view kUnshownLine =
    ": could not show the prompt (no display and no terminal): ";

// One line from `fd`, read a byte at a time so that nothing after it is taken
// from the terminal. nullopt at end of input (or when the terminal is gone).
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    // A signal that interrupts the read is not the end of input, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Text typed before the end of input counts as a line even without its newline.
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

// The result points into the caller's string, which must outlive it. A blank line becomes empty,
// which runModal takes as Enter.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowered(a[i]) != lowered(b[i])) return false;
  }
  return true;
}

// The button's index if `answer` names exactly one: its number (from 1), its
// whole label, its first word or its first letter, without regard to case.
std::optional<size_t> chosenButton(std::string_view answer,
                                   const std::vector<std::string>& buttons) {
  if (answer.empty()) return std::nullopt;
  // An answer made only of digits is a number and is never compared with the labels. The length
  // limit keeps the sum small: "12" gives 1, then 1 * 10 + 2 = 12, so index 11.
  if (answer.find_first_not_of("0123456789") == std::string_view::npos) {
    if (answer.size() > 3) return std::nullopt;
    size_t number = 0;
    for (char c : answer) number = number * 10 + static_cast<size_t>(c - '0');
    if (number < 1 || number > buttons.size()) return std::nullopt;
    return number - 1;
  }
  // With "Open" and "Open Folder", "open" matches the first label and the second's first word, so
  // it names neither.
  std::optional<size_t> found;
  for (size_t i = 0; i < buttons.size(); ++i) {
    const std::string_view label = buttons[i];
    const std::string_view firstWord = label.substr(0, label.find(' '));
    const bool names =
        equalsIgnoringCase(answer, label) || equalsIgnoringCase(answer, firstWord) ||
        (answer.size() == 1 && !label.empty() && lowered(answer[0]) == lowered(label[0]));
    if (!names) continue;
    if (found) return std::nullopt;  // two buttons answer to it: ask again
    found = i;
  }
  return found;
}

// "e/c": the first letters, when they tell the buttons apart.
std::string firstLetters(const std::vector<std::string>& buttons) {
  std::string letters;
  for (const std::string& label : buttons) {
    // Asks the matcher itself, so the hint offers no letter that it would refuse. One unusable
    // letter drops the whole list.
    if (label.empty() ||
        chosenButton(std::string_view(label).substr(0, 1), buttons) == std::nullopt)
      return {};
    if (!letters.empty()) letters += '/';
    letters += lowered(label[0]);
  }
  return letters;
}

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

long otherButtonReturn(const Alert& alert) {
  // Three buttons give the first value plus 2. Without buttons the formula would fall one below
  // the first value, hence the separate case.
  return alert.buttons.empty()
             ? kAlertFirstButtonReturn
             : kAlertFirstButtonReturn + static_cast<long>(alert.buttons.size()) - 1;
}

long TerminalAlertPresenter::runModal(const Alert& alert) {
  const std::string& informative = alert.informativeTextInTerminal.empty()
                                       ? alert.informativeText
                                       : alert.informativeTextInTerminal;
  std::string text = "\n" + alert.messageText + "\n";
  if (!informative.empty()) text += "\n" + informative + "\n";
  if (!alert.selectableText.empty()) text += "\n    " + alert.selectableText + "\n";
  text += "\n";
  if (alert.buttons.size() <= 1) {
    // Whatever is typed, and end of input too, dismisses it.
    if (!alert.buttons.empty()) text += std::string(kDismissPrompt) + alert.buttons[0] + ": ";
    writeAll(outFd_, text);
    if (!readLine(inFd_)) writeAll(outFd_, "\n");
    return kAlertFirstButtonReturn;
  }
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ". " + alert.buttons[i];
    if (i == 0) text += kDefaultMark;
    text += "\n";
  }
  writeAll(outFd_, text);
  std::string again = std::string(kChooseAgain) + std::to_string(alert.buttons.size());
  if (std::string letters = firstLetters(alert.buttons); !letters.empty()) {
    again += ", or one of " + letters;
  }
  again += ".\n";
  for (;;) {
    writeAll(outFd_, kChoosePrompt);
    std::optional<std::string> line = readLine(inFd_);
    // End of input has to leave the loop, since further reads would bring no answer. It picks the
    // last button, whereas an empty line picks the first.
    if (!line) {
      writeAll(outFd_, "\n");
      return otherButtonReturn(alert);
    }
    std::string_view answer = trimmed(*line);
    if (answer.empty()) return kAlertFirstButtonReturn;
    if (auto index = chosenButton(answer, alert.buttons)) {
      return kAlertFirstButtonReturn + static_cast<long>(*index);
    }
    writeAll(outFd_, again);
  }
}

long UnshownAlertPresenter::runModal(const Alert& alert) {
  const long answer = otherButtonReturn(alert);
  std::string line = program_invocation_short_name;
  line += kUnshownLine;
  line += "\"" + alert.messageText + "\"";
  if (!alert.selectableText.empty()) line += " (" + alert.selectableText + ")";
  if (!alert.buttons.empty()) {
    // The subtraction turns the answer back into an index, in range because the list is not empty
    // here.
    line += ", answered \"" + alert.buttons[static_cast<size_t>(answer - kAlertFirstButtonReturn)] +
            "\"";
  }
  line += ".\n";
  writeAll(errFd_, line);
  return answer;
}

long SystemAlertPresenter::runModal(const Alert& alert) {
  if (displayAvailable()) {
    // No value means that GTK could not show the dialog, and the terminal is tried next.
    if (std::optional<long> answer = runGtkAlert(alert, identity_)) return *answer;
  }
  if (::isatty(inFd_)) {
    // The prompt goes to the terminal it is answered on, even when standard
    // output leads elsewhere (a pipe, a file).
    if (::isatty(outFd_)) return TerminalAlertPresenter(inFd_, outFd_).runModal(alert);
    int terminal = -1;
    if (const char* name = ::ttyname(inFd_); name != nullptr) {
      // O_NOCTTY keeps this open from making the terminal the process's controlling one.
      terminal = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (terminal < 0) terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return TerminalAlertPresenter(inFd_, outFd_).runModal(alert);
    // The answer is kept so that the descriptor opened here can be closed before returning.
    const long answer = TerminalAlertPresenter(inFd_, terminal).runModal(alert);
    ::close(terminal);
    return answer;
  }
  return UnshownAlertPresenter(errFd_).runModal(alert);
}

}  // namespace platform
