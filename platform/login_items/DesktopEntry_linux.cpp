#include "platform/login_items/DesktopEntry_linux.h"

#include <cerrno>
#include <cstddef>
#include <memory>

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
  const bool ok = bindSymbol(library, "g_key_file_new", api.g_key_file_new) &&
                  bindSymbol(library, "g_key_file_free", api.g_key_file_free) &&
                  bindSymbol(library, "g_key_file_load_from_data", api.g_key_file_load_from_data) &&
                  bindSymbol(library, "g_key_file_has_group", api.g_key_file_has_group) &&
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
  info.turnedOff = booleanValue(*api, file.get(), kHiddenKey) == true ||
                   booleanValue(*api, file.get(), kGnomeEnabledKey) == false;
  if (auto exec = stringValue(*api, file.get(), kExecKey)) info.program = execProgram(*api, *exec);
  return info;
}

}  // namespace platform
