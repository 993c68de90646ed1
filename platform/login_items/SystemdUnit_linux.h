#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/login_items/AgentDefinition.h"

namespace platform {

// "<label>.service".
std::string systemdUnitName(std::string_view label);

// The program word of an ExecStart= line, double-quoted. systemd resolves
// specifiers in it ('%' is written "%%") but substitutes no variables, so '$'
// stays as it is, and it refuses quotes, backslashes and control characters there
// whatever the escaping: those fail with EINVAL, as do bytes that are not UTF-8
// (the manager could not report such a unit over D-Bus).
Result<std::string> quoteSystemdExecProgram(std::string_view path);

// An argument word of an ExecStart= line, double-quoted: '\' and '"' escaped,
// control characters as C escapes, '%' written "%%" and '$' written "$$", so the
// program receives it byte for byte. Fails with EINVAL for a NUL or bytes that
// are not UTF-8.
Result<std::string> quoteSystemdExecArgument(std::string_view argument);

// The unit file for an agent, or EINVAL when the program or an argument cannot be
// written in one (see above). ExecStart= names the program with "@" and gives
// argv[0] as a word of its own, so that both reach the kernel as they are. Type=exec, so that a
// start fails when the program cannot be executed. KeepAlive gives Restart=always with RestartSec=
// of the definition's throttle interval (launchd's pause between restarts, 10 s unless the
// definition says otherwise) and a start limit, so that an agent that keeps failing at once ends in
// the failed state instead of restarting for ever. The unit is always installed into
// default.target, which makes it start at login, and it carries the mark by which systemdUnitIsOurs
// knows it: the line `<ownerKey>=<Label>` (ownerKey is LoginItemsProduct::unitOwnerKey).
Result<std::string> systemdUnitText(const AgentDefinition& definition, std::string_view ownerKey);

// True when `text` is a unit file that systemdUnitText wrote for `label` with
// `ownerKey`, or one that the setup app wrote for it before units carried the
// mark (those exact lines and no others).
bool systemdUnitIsOurs(std::string_view text, std::string_view label, std::string_view ownerKey);

// Restarts allowed within the start-limit interval before the unit fails, and that
// interval for a throttle interval: five quick failures in a row end it, an agent
// that runs a while between its failures is restarted for as long as it takes.
inline constexpr long kSystemdStartLimitBurst = 5;
long systemdStartLimitIntervalSeconds(long throttleIntervalSeconds);

}  // namespace platform
