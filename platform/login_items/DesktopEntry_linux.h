#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/login_items/AgentDefinition.h"

namespace platform {

// Autostart entries are read and written with GLib's GKeyFile, the reader of the
// desktops that run them, so that booleans, escapes and encodings mean to us what
// they mean to the desktop. GLib is opened at run time (dlopen of
// libglib-2.0.so.0) the first time an entry is read or written, as GTK is for the
// alerts: the setup app links neither, and a pass over systemd never loads it.
// Where GLib cannot be loaded these fail in NSPOSIXErrorDomain with ELIBACC.

// One argument of an Exec= key as the Desktop Entry Specification quotes it: in
// double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash, `%` doubled.
// GKeyFile applies the string escapes (a backslash written as two) on top.
std::string quoteDesktopExecArgument(std::string_view argument);

// The autostart entry that starts the agent at login: Type=Application,
// Name=<Label>, Exec=, <ownerKey>=<Label> (the key that marks the entry as the
// product's, LoginItemsProduct::desktopEntryOwnerKey), NoDisplay=true,
// X-GNOME-Autostart-enabled=true.
// Fails with EINVAL, the description naming what, when the program path or an
// argument cannot be written so that both GLib and systemd's autostart generator
// run it as written (see DesktopEntry_linux.cpp), and with ELIBACC without GLib.
Result<std::string> desktopEntryText(const AgentDefinition& definition, std::string_view ownerKey);

// What an entry says to the two consumers of autostart entries that matter here:
// GLib (GDesktopAppInfo and the session's X-GNOME-Autostart-enabled check) and
// systemd's xdg-autostart generator, which read repeated keys and groups, booleans
// and text that is not UTF-8 differently (the table is in docs/login-items.md).
struct DesktopEntryInfo {
  std::optional<std::string> owner;  // the value of the owner key asked for, as GLib reads it
  bool turnedOff = false;            // Hidden or X-GNOME-Autostart-enabled off, as either reads it
  // The program that both would start, as the desktop starts it; nullopt when
  // either would start nothing (not an Application, no readable Exec, skipped,
  // a file the generator ignores) or the two would start different programs.
  std::optional<std::string> program;
  // TryExec as each reads it: both start the entry only when it is found.
  std::vector<std::string> requiredPrograms;
};

// Parses an entry's bytes. Fails with EINVAL when GLib refuses the text as a key
// file or it has no [Desktop Entry] group, and with ELIBACC without GLib.
Result<DesktopEntryInfo> readDesktopEntry(std::string_view bytes, std::string_view ownerKey);

}  // namespace platform
