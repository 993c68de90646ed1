#pragma once

#include <string>
#include <string_view>

#include "platform/login_items/AgentDefinition.h"

namespace platform {

// "<label>.service".
std::string systemdUnitName(std::string_view label);

// One word of an ExecStart= line: always double-quoted, so that spaces, quotes,
// backslashes, '%' specifiers and '$' variables reach the program as written.
std::string quoteSystemdExecWord(std::string_view word);

// The unit file for an agent. KeepAlive gives Restart=always without a start limit
// and RestartSec= of the definition's throttle interval (launchd's pause between
// restarts, 10 s unless the definition says otherwise); the unit is always
// installed into default.target, which is what makes it start at login.
std::string systemdUnitText(const AgentDefinition& definition);

}  // namespace platform
