/*
 * Writes an agent's systemd unit file and later recognises such a file as the setup app's own.
 * systemdUnitText quotes the program, argv[0] and the arguments before it assembles any text, so a
 * word that a unit cannot hold ends in EINVAL. The quoting functions check for UTF-8 first and can
 * then go byte by byte, because the bytes of a multi-byte character are all 0x80 or above and
 * never look like a quote or a '%'. systemdUnitIsOurs looks for the mark line and falls back to
 * comparing whole lines.
 */
#include "platform/login_items/SystemdUnit_linux.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

// Time an agent may run between quick failures and still count as one of them.
constexpr long kStartLimitSlackSeconds = 10;

// Well-formed UTF-8 as systemd checks it: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned long point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
      // 0x20AC, which is at least 0x800 and so passes.
      point = (point << 6) | (byte(i + k) & 0x3f);
    }
    // Smallest code point that needs each length, indexed by length; entries 0 and 1 are not
    // reached, since ASCII bytes are handled above. C0 80 decodes to 0, below 0x80, and is refused
    // as overlong.
    static constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

Error inexpressible(std::string_view what, std::string_view word) {
  return posixError(EINVAL, "systemd cannot run " + std::string(what) + " " + std::string(word));
}

}  // namespace

std::string systemdUnitName(std::string_view label) { return std::string(label) + ".service"; }

Result<std::string> quoteSystemdExecProgram(std::string_view path) {
  if (!isValidUtf8(path)) return fail(inexpressible("a program whose path is not UTF-8:", path));
  std::string out = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // The manager refuses these in an executable's path even when escaped.
    if (isControl(u) || c == '"' || c == '\'' || c == '\\') {
      return fail(
          inexpressible("a program whose path holds a quote, a backslash or a control "
                        "character:",
                        path));
    }
    out += c;
    // A path /opt/a%b is written "/opt/a%%b", which systemd reads back as a single '%'.
    if (c == '%') out += '%';
  }
  return out + "\"";
}

Result<std::string> quoteSystemdExecArgument(std::string_view argument) {
  if (!isValidUtf8(argument))
    return fail(inexpressible("an argument that is not UTF-8:", argument));
  std::string out = "\"";
  for (char c : argument) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Program arguments are NUL-terminated strings, so no escape could deliver this byte.
        if (u == 0) return fail(inexpressible("an argument that holds a NUL:", argument));
        if (isControl(u)) {
          // Room for a backslash, 'x', two digits and the terminating NUL. Control characters are
          // at most 0x7f, so two digits suffice: ESC becomes \x1b.
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

long systemdStartLimitIntervalSeconds(long throttleIntervalSeconds) {
  // With a throttle of 10 s this gives 5 * (10 + 10) = 100 s. An agent that fails at once is due
  // for its sixth start after about 50 s and is refused; one that runs 15 s each time gets there
  // after about 125 s and goes on.
  return kSystemdStartLimitBurst * (throttleIntervalSeconds + kStartLimitSlackSeconds);
}

Result<std::string> systemdUnitText(const AgentDefinition& definition, std::string_view ownerKey) {
  auto program = quoteSystemdExecProgram(definition.program.string());
  if (!program) return fail(program.error());
  // systemd substitutes variables in argv[0] but not in the program it executes,
  // so the program word alone cannot give both exactly; "@" makes the next word
  // argv[0], written as any argument.
  auto argv0 = quoteSystemdExecArgument(definition.program.string());
  // The program's own quoting has already refused bytes that are not UTF-8 and NULs, the two
  // things that can fail here.
  if (!argv0) return fail(argv0.error());
  // substr(1) drops the opening quote so that "@" lands inside it. For /opt/a$b and the argument
  // -v the command is "@/opt/a$b" "/opt/a$$b" "-v".
  std::string command = "\"@" + program->substr(1) + " " + *argv0;
  for (const auto& argument : definition.arguments) {
    auto word = quoteSystemdExecArgument(argument);
    if (!word) return fail(word.error());
    command.append(" ").append(*word);
  }

  std::string unit;
  unit += "[Unit]\n";
  unit.append("Description=").append(definition.label).append("\n");
  // systemdUnitIsOurs compares this whole line, so the format must stay the same in both places.
  unit.append(ownerKey).append("=").append(definition.label).append("\n");
  if (definition.keepAlive) {
    unit.append("StartLimitIntervalSec=")
        .append(
            std::to_string(systemdStartLimitIntervalSeconds(definition.throttleIntervalSeconds)))
        .append("\n");
    unit.append("StartLimitBurst=").append(std::to_string(kSystemdStartLimitBurst)).append("\n");
  }
  unit += "\n[Service]\n";
  unit += "Type=exec\n";
  unit.append("ExecStart=").append(command).append("\n");
  if (definition.keepAlive) {
    unit += "Restart=always\n";
    unit.append("RestartSec=")
        .append(std::to_string(definition.throttleIntervalSeconds))
        .append("\n");
  }
  unit += "\n[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The unit as the setup app wrote it before units carried the mark: exactly its
// lines, so that no unit written by hand passes for one.
bool isUnmarkedUnitOfOurs(const std::vector<std::string_view>& lines, std::string_view label) {
  if (lines.size() < 2 || lines[0] != "[Unit]" || lines[1] != "Description=" + std::string(label)) {
    return false;
  }
  bool exec = false;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // 11 is the length of "RestartSec=". "RestartSec=10" passes, while an empty value or "10s"
    // does not.
    const bool digits = line.starts_with("RestartSec=") && line.size() > 11 &&
                        line.substr(11).find_first_not_of("0123456789") == std::string_view::npos;
    // Only the start of this line is compared, as the program and arguments differ between agents.
    // At least one such line is required.
    if (line.starts_with("ExecStart=\"")) {
      exec = true;
    } else if (!(line.empty() || line == "StartLimitIntervalSec=0" || line == "[Service]" ||
                 line == "Restart=always" || digits || line == "[Install]" ||
                 line == "WantedBy=default.target")) {
      return false;
    }
  }
  return exec;
}

}  // namespace

bool systemdUnitIsOurs(std::string_view text, std::string_view label, std::string_view ownerKey) {
  const auto lines = linesOf(text);
  const std::string mark = std::string(ownerKey) + "=" + std::string(label);
  for (const auto line : lines) {
    // The whole line has to match, so the mark of a label that merely begins with this one does
    // not count.
    if (line == mark) return true;
  }
  return isUnmarkedUnitOfOurs(lines, label);
}

}  // namespace platform
