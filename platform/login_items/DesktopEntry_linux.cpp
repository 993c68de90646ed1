#include "platform/login_items/DesktopEntry_linux.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/RuntimeLibrary_linux.h"

namespace platform {

namespace {

constexpr char kGLibLibrary[] = "libglib-2.0.so.0";
constexpr char kGroup[] = "Desktop Entry";
constexpr char kTypeKey[] = "Type";
constexpr char kNameKey[] = "Name";
constexpr char kExecKey[] = "Exec";
constexpr char kNoDisplayKey[] = "NoDisplay";
constexpr char kHiddenKey[] = "Hidden";
constexpr char kGnomeEnabledKey[] = "X-GNOME-Autostart-enabled";
constexpr char kTryExecKey[] = "TryExec";
constexpr char kApplication[] = "Application";

// The GLib ABI as far as a key file needs it. GKeyFile is opaque, gboolean is an
// int, gsize a size_t; a GError is a domain quark, a code and a message.
using KeyFile = void;
struct GError {
  unsigned domain;
  int code;
  char* message;
};
constexpr int kKeyFileNone = 0;  // G_KEY_FILE_NONE

struct GLibApi {
  KeyFile* (*g_key_file_new)();
  void (*g_key_file_free)(KeyFile*);
  int (*g_key_file_load_from_data)(KeyFile*, const char*, std::size_t, int, GError**);
  int (*g_key_file_has_group)(KeyFile*, const char*);
  int (*g_key_file_has_key)(KeyFile*, const char*, const char*, GError**);
  char* (*g_key_file_get_start_group)(KeyFile*);
  int (*g_key_file_get_boolean)(KeyFile*, const char*, const char*, GError**);
  char* (*g_key_file_get_string)(KeyFile*, const char*, const char*, GError**);
  void (*g_key_file_set_string)(KeyFile*, const char*, const char*, const char*);
  void (*g_key_file_set_boolean)(KeyFile*, const char*, const char*, int);
  char* (*g_key_file_to_data)(KeyFile*, std::size_t*, GError**);
  int (*g_shell_parse_argv)(const char*, int*, char***, GError**);
  int (*g_utf8_validate)(const char*, long, const char**);
  void (*g_strfreev)(char**);
  void (*g_free)(void*);
  void (*g_error_free)(GError*);
};

const GLibApi* loadGLib() {
  void* library = openRuntimeLibrary(kGLibLibrary);
  if (library == nullptr) return nullptr;
  static GLibApi api{};
  // The table: every symbol the entries need, or no GLib at all.
  const bool ok =
      bindSymbol(library, "g_key_file_new", api.g_key_file_new) &&
      bindSymbol(library, "g_key_file_free", api.g_key_file_free) &&
      bindSymbol(library, "g_key_file_load_from_data", api.g_key_file_load_from_data) &&
      bindSymbol(library, "g_key_file_has_group", api.g_key_file_has_group) &&
      bindSymbol(library, "g_key_file_has_key", api.g_key_file_has_key) &&
      bindSymbol(library, "g_key_file_get_start_group", api.g_key_file_get_start_group) &&
      bindSymbol(library, "g_key_file_get_boolean", api.g_key_file_get_boolean) &&
      bindSymbol(library, "g_key_file_get_string", api.g_key_file_get_string) &&
      bindSymbol(library, "g_key_file_set_string", api.g_key_file_set_string) &&
      bindSymbol(library, "g_key_file_set_boolean", api.g_key_file_set_boolean) &&
      bindSymbol(library, "g_key_file_to_data", api.g_key_file_to_data) &&
      bindSymbol(library, "g_shell_parse_argv", api.g_shell_parse_argv) &&
      bindSymbol(library, "g_utf8_validate", api.g_utf8_validate) &&
      bindSymbol(library, "g_strfreev", api.g_strfreev) &&
      bindSymbol(library, "g_free", api.g_free) &&
      bindSymbol(library, "g_error_free", api.g_error_free);
  return ok ? &api : nullptr;
}

// Loaded once; a library that is not there stays so for the life of the process.
const GLibApi* glib() {
  static const GLibApi* api = loadGLib();
  return api;
}

Error noGLib() {
  return posixError(ELIBACC, std::string(kGLibLibrary) + " (GKeyFile) could not be loaded");
}

struct KeyFileFree {
  void operator()(KeyFile* file) const { glib()->g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<KeyFile, KeyFileFree>;

struct GFree {
  void operator()(char* text) const { glib()->g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// The error, freed; for the description only.
std::string takeMessage(GError* error) {
  if (error == nullptr) return {};
  std::string message = error->message != nullptr ? error->message : "";
  glib()->g_error_free(error);
  return message;
}

std::optional<bool> booleanValue(const GLibApi& api, KeyFile* file, const char* key) {
  GError* error = nullptr;
  const int value = api.g_key_file_get_boolean(file, kGroup, key, &error);
  if (error != nullptr) {
    takeMessage(error);
    return std::nullopt;
  }
  return value != 0;
}

std::optional<std::string> stringValue(const GLibApi& api, KeyFile* file, const char* key) {
  GError* error = nullptr;
  GText value(api.g_key_file_get_string(file, kGroup, key, &error));
  if (error != nullptr || value == nullptr) {
    takeMessage(error);
    return std::nullopt;
  }
  return std::string(value.get());
}

// The program the desktop starts for an Exec line: GLib splits the line as a
// shell would (g_shell_parse_argv) and expands field codes afterwards, where
// "%%" is a literal "%".
std::optional<std::string> execProgram(const GLibApi& api, const std::string& exec) {
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  if (!api.g_shell_parse_argv(exec.c_str(), &argc, &argv, &error) || argc < 1) {
    takeMessage(error);
    if (argv != nullptr) api.g_strfreev(argv);
    return std::nullopt;
  }
  const std::string word = argv[0];
  api.g_strfreev(argv);
  std::string program;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%') {
      if (i + 1 < word.size() && word[i + 1] == '%') {
        program += '%';
        ++i;
        continue;
      }
      return std::nullopt;  // a field code in the program is none of ours
    }
    program += word[i];
  }
  return program;
}

// What the real consumers of autostart entries run as written, measured against
// GLib 2.74 (gio launch) and systemd 252's xdg-autostart generator with the unit it
// makes started by a user manager:
// - GLib and the generator look for the program before expanding field codes, so
//   a "%" in its path (written "%%") names a program that is not there; neither
//   takes text that is not UTF-8.
// - The generator refuses a program path with `$`, `"`, `'`, `\`, `` ` `` or a
//   control character, and passes `$`, `` ` `` and `\` in an argument on wrongly
//   (as `\$`, `` \` ``, and a backslash that systemd then reads as an escape).
// Anything else (spaces, `;`, `&`, `#`, `%` and newlines in arguments, non-ASCII
// text) reaches the program intact through both.
std::optional<std::string> refusal(const GLibApi& api, const AgentDefinition& definition) {
  const std::string program = definition.program.string();
  if (!api.g_utf8_validate(program.data(), static_cast<long>(program.size()), nullptr))
    return "the program's path is not UTF-8";
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return "the program's path holds a control character";
    for (char refused : std::string_view("$\"'\\`%")) {
      if (c == static_cast<unsigned char>(refused))
        return std::string("the program's path holds '") + refused + "'";
    }
  }
  for (const auto& argument : definition.arguments) {
    if (!api.g_utf8_validate(argument.data(), static_cast<long>(argument.size()), nullptr))
      return "an argument is not UTF-8";
    if (argument.find_first_of("$`\\") != std::string::npos)
      return "an argument holds '$', '`' or '\\'";
  }
  return std::nullopt;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    unsigned long point = lead;
    if (lead >= 0xf0 && lead < 0xf8) {
      length = 4;
      point = lead & 0x07u;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      length = 3;
      point = lead & 0x0fu;
    } else if (lead >= 0xc0 && lead < 0xe0) {
      length = 2;
      point = lead & 0x1fu;
    } else if (lead >= 0x80) {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      point = (point << 6) | (byte(i + k) & 0x3fu);
    }
    static constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

std::string_view stripped(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// systemd's boolean words, in any case.
std::optional<bool> systemdBoolean(std::string_view value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* yes : {"1", "yes", "y", "true", "t", "on"})
    if (lower == yes) return true;
  for (const char* no : {"0", "no", "n", "false", "f", "off"})
    if (lower == no) return false;
  return std::nullopt;
}

// The generator's unescaping of a string value (\s \n \t \r \\ \;); nullopt for
// any other escape, which makes it refuse the whole file.
std::optional<std::string> systemdUnescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case ';':
        out += ';';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The first word of an Exec line as the generator splits it (double or single
// quotes). A backslash in it gives nullopt: no program the setup app writes has
// one, so such a line starts nothing of ours.
std::optional<std::string> firstWord(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return std::nullopt;
  std::string word;
  char quote = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') return std::nullopt;
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      break;
    } else {
      word += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return word;
}

// What one consumer of autostart entries makes of one: whether it starts the
// entry, and then which program, whether it reads it as turned off, and the
// TryExec program it looks for first.
struct ConsumerReading {
  bool turnedOff = false;
  std::optional<std::string> program;  // nullopt: starts nothing
  std::optional<std::string> tryExec;
};

// systemd 252's xdg-autostart generator, measured (docs/login-items.md): a line
// that is not UTF-8 anywhere outside a comment, an unclosed group header, a
// boolean it cannot parse or an unknown escape in a string key makes it ignore
// the whole file. In [Desktop Entry] groups (a repeated one continues the first)
// a string key counts at its first occurrence, a boolean at its last; keys with
// a locale are skipped. Hidden is off; X-systemd-skip, a Type other than
// Application, no Exec and X-GNOME-Autostart-Phase start nothing. It does not
// read X-GNOME-Autostart-enabled.
ConsumerReading readAsTheGenerator(std::string_view bytes) {
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  std::optional<std::string> type, exec, tryExec, phase;
  bool hidden = false, skip = false, inEntry = false, ignored = false;
  std::set<std::string> seen;
  std::string pending;
  for (std::size_t start = 0; start < bytes.size() && !ignored;) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view raw = bytes.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = stripped(raw);
    if (pending.empty() && (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')) continue;
    // A line ending in an unescaped backslash goes on in the next one.
    std::size_t backslashes = 0;
    while (backslashes < trimmed.size() && trimmed[trimmed.size() - 1 - backslashes] == '\\')
      ++backslashes;
    if (backslashes % 2 == 1) {
      pending.append(trimmed.substr(0, trimmed.size() - 1)).append(" ");
      continue;
    }
    const std::string line = pending + std::string(trimmed);
    pending.clear();
    if (!isUtf8(line)) {
      ignored = true;
      break;
    }
    if (line.starts_with('[')) {
      if (!line.ends_with(']')) {
        ignored = true;
        break;
      }
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inEntry || equals == std::string::npos) continue;
    const std::string key(stripped(std::string_view(line).substr(0, equals)));
    const std::string_view value = stripped(std::string_view(line).substr(equals + 1));
    if (key.find('[') != std::string::npos) continue;
    if (key == kHiddenKey || key == "X-systemd-skip") {
      const auto flag = systemdBoolean(value);
      if (!flag) {
        ignored = true;
        break;
      }
      (key == kHiddenKey ? hidden : skip) = *flag;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (key == kTypeKey) slot = &type;
    if (key == kExecKey) slot = &exec;
    if (key == kTryExecKey) slot = &tryExec;
    if (key == "X-GNOME-Autostart-Phase") slot = &phase;
    const bool otherString = key == kNameKey || key == "Path" || key == "AutostartCondition" ||
                             key == "X-KDE-autostart-condition";
    if (slot == nullptr && !otherString) continue;
    if (!seen.insert(key).second) continue;  // the first one counts
    auto text = systemdUnescaped(value);
    if (!text) {
      ignored = true;
      break;
    }
    if (slot != nullptr) *slot = std::move(*text);
  }
  ConsumerReading reading;
  if (ignored) return reading;
  reading.turnedOff = hidden;
  reading.tryExec = tryExec;
  if (!skip && type == kApplication && exec && !phase) reading.program = firstWord(*exec);
  return reading;
}

// GLib 2.74 as a desktop session reads an entry (GDesktopAppInfo, then the
// session's own X-GNOME-Autostart-enabled check through g_key_file_get_boolean):
// the first group must be [Desktop Entry] (a repeated one is merged into it, and
// a repeated key counts at its last occurrence), Type must be Application and
// Exec readable as UTF-8. Hidden is off only as "true" or "1";
// X-GNOME-Autostart-enabled, where present, is on only as "true" or "1".
ConsumerReading readAsGLib(const GLibApi& api, KeyFile* file) {
  ConsumerReading reading;
  reading.turnedOff = booleanValue(api, file, kHiddenKey) == true ||
                      (api.g_key_file_has_key(file, kGroup, kGnomeEnabledKey, nullptr) != 0 &&
                       booleanValue(api, file, kGnomeEnabledKey) != true);
  reading.tryExec = stringValue(api, file, kTryExecKey);
  GText start(api.g_key_file_get_start_group(file));
  if (start == nullptr || std::string_view(start.get()) != kGroup) return reading;
  if (stringValue(api, file, kTypeKey) != kApplication) return reading;
  if (auto exec = stringValue(api, file, kExecKey)) reading.program = execProgram(api, *exec);
  return reading;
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
  return quoted;
}

Result<std::string> desktopEntryText(const AgentDefinition& definition, std::string_view ownerKey) {
  const GLibApi* api = glib();
  if (api == nullptr) return fail(noGLib());
  if (auto why = refusal(*api, definition)) {
    return fail(posixError(EINVAL, "no autostart entry that the desktop runs: " + *why));
  }
  std::string exec = quoteDesktopExecArgument(definition.program.string());
  for (const auto& argument : definition.arguments)
    exec.append(" ").append(quoteDesktopExecArgument(argument));

  KeyFilePtr file(api->g_key_file_new());
  api->g_key_file_set_string(file.get(), kGroup, kTypeKey, kApplication);
  api->g_key_file_set_string(file.get(), kGroup, kNameKey, definition.label.c_str());
  api->g_key_file_set_string(file.get(), kGroup, kExecKey, exec.c_str());
  api->g_key_file_set_string(file.get(), kGroup, std::string(ownerKey).c_str(),
                             definition.label.c_str());
  api->g_key_file_set_boolean(file.get(), kGroup, kNoDisplayKey, 1);
  api->g_key_file_set_boolean(file.get(), kGroup, kGnomeEnabledKey, 1);
  std::size_t length = 0;
  GError* error = nullptr;
  GText data(api->g_key_file_to_data(file.get(), &length, &error));
  if (data == nullptr) return fail(posixError(EINVAL, takeMessage(error)));
  return std::string(data.get(), length);
}

Result<DesktopEntryInfo> readDesktopEntry(std::string_view bytes, std::string_view ownerKey) {
  const GLibApi* api = glib();
  if (api == nullptr) return fail(noGLib());
  KeyFilePtr file(api->g_key_file_new());
  GError* error = nullptr;
  if (!api->g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), kKeyFileNone,
                                      &error)) {
    return fail(posixError(EINVAL, "not a desktop entry: " + takeMessage(error)));
  }
  if (!api->g_key_file_has_group(file.get(), kGroup))
    return fail(posixError(EINVAL, "not a desktop entry: no [Desktop Entry] group"));
  DesktopEntryInfo info;
  info.owner = stringValue(*api, file.get(), std::string(ownerKey).c_str());
  const ConsumerReading glibReading = readAsGLib(*api, file.get());
  const ConsumerReading generatorReading = readAsTheGenerator(bytes);
  info.turnedOff = glibReading.turnedOff || generatorReading.turnedOff;
  if (glibReading.program && glibReading.program == generatorReading.program)
    info.program = glibReading.program;
  for (const auto& tryExec : {glibReading.tryExec, generatorReading.tryExec}) {
    if (tryExec) info.requiredPrograms.push_back(*tryExec);
  }
  return info;
}

}  // namespace platform
