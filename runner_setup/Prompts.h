#pragma once

#include <string>
#include <string_view>

#include "platform/application/Alert.h"
#include "platform/login_items/LoginItemsSettings.h"

namespace runner_setup {

// The platform's words that the prompts' sentences are built from. With the
// macOS words ("this Mac", "in Applications", "Login Items & Extensions" in
// "System Settings") every prompt reads exactly as the product's texts are written.
struct PromptWords {
  std::string thisComputer;
  std::string installWhere;
  platform::LoginItemsSettingsPlace settings;
};

// Asked before the first registration; its first button, "Enable Runner", consents.
platform::Alert consentAlert(const PromptWords& words);
// When the login item awaits the user's approval; its first button opens the settings.
platform::Alert approvalAlert(const PromptWords& words);
// After any failure of the pass.
platform::Alert failureAlert(const PromptWords& words);
// After the approval prompt's first button where the settings could not be
// opened: what the user must do instead, with `command` to copy when there is one.
platform::Alert settingsFallbackAlert(const PromptWords& words, const std::string& command);

// `text` with "{computer}", "{install}", "{place}" and "{application}" replaced
// by the words.
std::string composeText(std::string_view text, const PromptWords& words);

}  // namespace runner_setup
