#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/login_items/LoginItemService.h"

// The organisation's reverse-DNS prefix comes from the build (cmake/Tavro.cmake),
// so that the bundle's property lists and the code cannot disagree.
#ifndef TAVRO_ORG_PREFIX
#error "TAVRO_ORG_PREFIX is defined by the build"
#endif

namespace runner_setup {

// The setup app's bundle identifier, logging subsystem and Application Support folder.
inline constexpr std::string_view kSetupAppIdentifier = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// The launch agent's property-list name, by which the login item is registered.
inline constexpr std::string_view kAgentPlistName = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.plist";

// What the login items call the agent and the application when they speak to the user.
inline constexpr std::string_view kAgentDisplayName = "Tavro Agent Runner";
inline constexpr std::string_view kAppDisplayName = "Tavro";
// The keys that mark the service unit and the autostart entry of the agent as the
// setup app's. Users' homes hold files written with them: never change them.
inline constexpr std::string_view kUnitOwnerKey = "X-TavroLoginItem";
inline constexpr std::string_view kDesktopEntryOwnerKey = "X-Tavro-Agent";

inline platform::LoginItemsProduct loginItemsProduct() {
  return {std::string(kAgentDisplayName), std::string(kAppDisplayName), std::string(kUnitOwnerKey),
          std::string(kDesktopEntryOwnerKey)};
}

// The setup app's icon, which the bundle carries in Contents/Resources/ beside its
// desktop entry; both are named by the setup app identifier.
inline constexpr std::string_view kIconSuffix = ".png";
inline std::filesystem::path bundleIconFile(const std::filesystem::path& contentsDirectory) {
  return contentsDirectory / "Resources" /
         (std::string(kSetupAppIdentifier) + std::string(kIconSuffix));
}

}  // namespace runner_setup
