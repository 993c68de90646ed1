#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// What an entry says, read as GLib reads it.
struct DesktopEntryInfo {
  std::optional<std::string> owner;    // the value of the owner key asked for
  bool turnedOff = false;              // Hidden or X-GNOME-Autostart-enabled=false
  std::optional<std::string> program;  // Exec's program, as the desktop starts it
};

// Parses an entry's bytes. A boolean counts only as GLib reads it (true, false, 1,
// 0); any other value of Hidden or X-GNOME-Autostart-enabled leaves it on. Fails
// with EINVAL when GLib refuses the text as a key file or it has no
// [Desktop Entry] group, and with ELIBACC without GLib.
Result<DesktopEntryInfo> readDesktopEntry(std::string_view bytes, std::string_view ownerKey);

}  // namespace platform
