#include "runner_setup/Prompts.h"

#include <array>
#include <utility>

namespace runner_setup {
namespace {

// The product's texts. The places they name are the platform's words, which fill
// the braces; on macOS they give back the original sentences.
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";
constexpr char kConsentInformative[] =
    "The runner connects your Tavro agents to supported tools on {computer}. It can continue "
    "running after you quit Tavro. You can turn it off in {place}.";
constexpr char kConsentButton[] = "Enable Runner";
constexpr char kCancelButton[] = "Cancel";

constexpr char kApprovalMessage[] = "Allow the Tavro Agent Runner";
constexpr char kApprovalInformative[] =
    "Turn on the Tavro Agent Runner in {place}, then return to Tavro.";
constexpr char kOpenSettingsButton[] = "Open {application}";
constexpr char kLaterButton[] = "Later";

constexpr char kFailureMessage[] = "Couldn’t set up the Tavro Agent Runner";
constexpr char kFailureInformative[] =
    "Install Tavro {install}, then try again from Tavro. If the issue continues, check "
    "{place} in {application}.";
// Where nothing can be opened, the application is where commands are run (a
// terminal), which a prompt shown in a terminal need not name.
constexpr char kFailureInformativeInTerminal[] =
    "Install Tavro {install}, then try again from Tavro. If the issue continues, check {place}.";
constexpr char kOkButton[] = "OK";

// Where the platform has nothing to open, only a command to run: the approval
// prompt's first button shows it, and the alert after it says where to run it.
constexpr char kShowCommandButton[] = "Show Command";
constexpr char kCouldNotOpen[] = "{application} could not be opened. ";
constexpr char kRunCommandInformative[] = "Run this command in a terminal, then return to Tavro:";
constexpr char kRunCommandInformativeInTerminal[] = "Run this command, then return to Tavro:";

}  // namespace

std::string composeText(std::string_view text, const PromptWords& words) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> slots = {{
      {"{computer}", &words.thisComputer},
      {"{install}", &words.installWhere},
      {"{place}", &words.settings.place},
      {"{application}", &words.settings.application},
  }};
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [name, value] : slots) {
      if (text.substr(0, name.size()) == name) {
        out += *value;
        text.remove_prefix(name.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

platform::Alert consentAlert(const PromptWords& words) {
  return {kConsentMessage,
          composeText(kConsentInformative, words),
          {kConsentButton, kCancelButton},
          {}};
}

platform::Alert approvalAlert(const PromptWords& words) {
  const std::string open =
      words.settings.canOpen ? composeText(kOpenSettingsButton, words) : kShowCommandButton;
  return {kApprovalMessage, composeText(kApprovalInformative, words), {open, kLaterButton}, {}};
}

platform::Alert failureAlert(const PromptWords& words) {
  return {kFailureMessage,
          composeText(kFailureInformative, words),
          {kOkButton},
          {},
          words.settings.canOpen ? "" : composeText(kFailureInformativeInTerminal, words)};
}

platform::Alert settingsFallbackAlert(const PromptWords& words, const std::string& command) {
  // A place that should have opened and did not says so first.
  const std::string couldNotOpen = words.settings.canOpen ? composeText(kCouldNotOpen, words) : "";
  if (command.empty()) {
    return {
        kApprovalMessage, couldNotOpen + composeText(kApprovalInformative, words), {kOkButton}, {}};
  }
  return {kApprovalMessage,
          couldNotOpen + kRunCommandInformative,
          {kOkButton},
          command,
          couldNotOpen + kRunCommandInformativeInTerminal};
}

}  // namespace runner_setup
