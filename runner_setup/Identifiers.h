#pragma once

#include <string_view>

#include "platform/foundation/Identifiers.h"

namespace runner_setup {

// The setup app's bundle identifier, logging subsystem and Application Support folder.
inline constexpr std::string_view kSetupAppIdentifier = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// The launch agent's property-list name, by which the login item is registered.
inline constexpr std::string_view kAgentPlistName = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.plist";

}  // namespace runner_setup
