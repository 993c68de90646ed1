/*
 * Shows an alert in one of three ways and turns the outcome into 1000 plus the index of a button.
 * The system presenter tries the GTK dialog first, then a numbered prompt on the terminal, then a
 * single line on its error descriptor. The terminal prompt keeps reading, trimming and parsing
 * lines until one is valid or input ends. Where no answer can be had, the prompt and the error
 * line share one fallback, the last button.
 */
#include "platform/application/AlertPresenters.h"
#include "platform/foundation/WriteAll.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kDefaultMark = " (default)";
constexpr std::string_view kChoosePrompt = "Press Enter for the default, or type a number: ";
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Text typed before the end of input still counts as a line, so "2" without a newline is
      // taken as button 2. A read error other than EINTR ends the input in the same way.
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The button's number (1-based) if `answer` names one.
std::optional<size_t> buttonNumber(std::string_view answer, size_t buttons) {
  // At most three digits keep the number at 999 or less, so the sum cannot overflow; "0002" is
  // refused although its value is 2.
  if (answer.empty() || answer.size() > 3) return std::nullopt;
  size_t number = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  if (number < 1 || number > buttons) return std::nullopt;
  return number;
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
  // Two buttons give 1000 + 2 - 1 = 1001; one or none gives 1000.
  return alert.buttons.empty()
             ? kAlertFirstButtonReturn
             : kAlertFirstButtonReturn + static_cast<long>(alert.buttons.size()) - 1;
}

long TerminalAlertPresenter::runModal(const Alert& alert) {
  std::string text = "\n" + alert.messageText + "\n";
  if (!alert.informativeText.empty()) text += alert.informativeText + "\n";
  text += "\n";
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ". " + alert.buttons[i];
    if (i == 0) text += kDefaultMark;
    text += "\n";
  }
  writeAll(outFd_, text);
  for (;;) {
    writeAll(outFd_, kChoosePrompt);
    std::optional<std::string> line = readLine(inFd_);
    if (!line) {
      writeAll(outFd_, "\n");
      return otherButtonReturn(alert);
    }
    std::string_view answer = trimmed(*line);
    if (answer.empty()) return kAlertFirstButtonReturn;
    if (auto number = buttonNumber(answer, alert.buttons.size())) {
      return kAlertFirstButtonReturn + static_cast<long>(*number) - 1;
    }
    writeAll(outFd_, std::string(kChooseAgain) + std::to_string(alert.buttons.size()) + ".\n");
  }
}

long UnshownAlertPresenter::runModal(const Alert& alert) {
  const long answer = otherButtonReturn(alert);
  std::string line = program_invocation_short_name;
  line += kUnshownLine;
  line += "\"" + alert.messageText + "\"";
  if (!alert.buttons.empty()) {
    // Taking 1000 off the answer gives back the button's index, which is in range because the list
    // is not empty and the answer stands for its last entry.
    line += ", answered \"" + alert.buttons[static_cast<size_t>(answer - kAlertFirstButtonReturn)] +
            "\"";
  }
  line += ".\n";
  writeAll(errFd_, line);
  return answer;
}

long SystemAlertPresenter::runModal(const Alert& alert) {
  if (displayAvailable()) {
    // An empty result means that GTK gave no answer, and the choice moves on to the terminal or
    // the error line.
    if (std::optional<long> answer = runGtkAlert(alert)) return *answer;
  }
  if (::isatty(inFd_)) return TerminalAlertPresenter(inFd_, outFd_).runModal(alert);
  return UnshownAlertPresenter(errFd_).runModal(alert);
}

}  // namespace platform
