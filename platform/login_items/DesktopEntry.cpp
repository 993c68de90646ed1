/*
 * Writes the text of an autostart entry for an agent and reads single values back out of such
 * text. The check for a turned-off entry goes through the same line scanner as any other lookup,
 * so it sees just the [Desktop Entry] group.
 */
#include "platform/login_items/DesktopEntry.h"

namespace platform {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kHiddenKey = "Hidden";
constexpr std::string_view kGnomeEnabledKey = "X-GNOME-Autostart-enabled";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped at the end only, so files with CRLF line ends read the same.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string quoteDesktopExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Runs over the output of the first pass, so the backslashes added there are doubled as well:
  // `$` becomes `\$` and then `\\$`.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string desktopEntryText(const AgentDefinition& definition) {
  std::string text;
  text.append(kGroup).append("\n");
  text += "Type=Application\n";
  text.append("Name=").append(definition.label).append("\n");
  text.append("Exec=").append(quoteDesktopExecArgument(definition.program.string()));
  for (const auto& argument : definition.arguments)
    text.append(" ").append(quoteDesktopExecArgument(argument));
  text += "\n";
  text += "NoDisplay=true\n";
  text.append(kGnomeEnabledKey).append("=true\n");
  return text;
}

std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key) {
  bool inGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Moves on before any `continue`, so each round shortens the text; a last line without a line
    // feed leaves it empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == kGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The first match wins, even if the key is repeated later.
    if (trim(line.substr(0, equals)) == key) return std::string(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

bool desktopEntryIsTurnedOff(std::string_view text) {
  // An absent key gives nullopt, which equals neither word, so an entry without these keys counts
  // as on.
  return desktopEntryValue(text, kHiddenKey) == "true" ||
         desktopEntryValue(text, kGnomeEnabledKey) == "false";
}

}  // namespace platform
