/*
 * Checks the alert texts that the prompt builders make from a platform's words by comparing whole
 * sentences with literals. The tests build a PromptWords, mostly through wordsFor, hand it to the
 * builders and compare fields of the returned Alert. The macOS and Linux tests cover what a window
 * shows, the terminal test covers the separate wording for a terminal, and the last test calls
 * composeText directly. The tests share no state and can run in any order.
 */
#include "runner_setup/Prompts.h"

#include <gtest/gtest.h>

#include "runner_setup/testing/MacPlatformWords.h"

namespace runner_setup {
namespace {

using tavro::testing::kMacLoginItemsPlace;
using tavro::testing::kMacPlatformWords;

// The two words are copied into strings, so they stay valid whatever becomes of `words`.
PromptWords wordsFor(const platform::PlatformWords& words,
                     const platform::LoginItemsSettingsPlace& place) {
  return {std::string(words.thisComputer), std::string(words.installWhere), place};
}

// With the macOS words every prompt reads exactly as the product's texts.
TEST(PromptsTest, MacWordsGiveTheProductsOwnTexts) {
  const PromptWords mac = wordsFor(kMacPlatformWords, kMacLoginItemsPlace);
  const platform::Alert consent = consentAlert(mac);
  EXPECT_EQ(consent.messageText, "Enable the Tavro Agent Runner?");
  EXPECT_EQ(consent.informativeText,
            "The runner connects your Tavro agents to supported tools on this Mac. It can continue "
            "running after you quit Tavro. You can turn it off in Login Items & Extensions.");
  // The parentheses around the vector keep the commas in its braces from splitting the macro's
  // arguments; the one-element list further down needs none.
  EXPECT_EQ(consent.buttons, (std::vector<std::string>{"Enable Runner", "Cancel"}));
  // The consent offers nothing to copy, so this field must stay empty.
  EXPECT_EQ(consent.selectableText, "");
  const platform::Alert approval = approvalAlert(mac);
  EXPECT_EQ(approval.messageText, "Allow the Tavro Agent Runner");
  EXPECT_EQ(approval.informativeText,
            "Turn on the Tavro Agent Runner in Login Items & Extensions, then return to Tavro.");
  EXPECT_EQ(approval.buttons, (std::vector<std::string>{"Open System Settings", "Later"}));
  const platform::Alert failure = failureAlert(mac);
  EXPECT_EQ(failure.messageText, "Couldn’t set up the Tavro Agent Runner");
  EXPECT_EQ(failure.informativeText,
            "Install Tavro in Applications, then try again from Tavro. If the issue continues, "
            "check Login Items & Extensions in System Settings.");
  EXPECT_EQ(failure.buttons, std::vector<std::string>{"OK"});
}

// The Linux texts of docs/setup-app.md, for the places the platform names.
TEST(PromptsTest, LinuxWordsNameTheDesktopsOwnPlaces) {
  // Holds only what changes with the place. The sentences common to the three rows are spelled out
  // in the loop.
  struct Case {
    const char* name;
    platform::LoginItemsSettingsPlace place;
    const char* consentEnd;  // the consent's last sentence
    const char* approval;
    const char* openButton;
    const char* failureEnd;  // the failure's last sentence
  };
  // The second word follows "Install Tavro" in the failure text: "again" gives "Install Tavro
  // again", where the macOS words give "Install Tavro in Applications".
  const platform::PlatformWords linuxWords{"this computer", "again"};
  // The place's last field decides the approval's first button. With true it is "Open" and the
  // application's name, as in "Open Tweaks"; with false, as for systemd, it is "Show Command",
  // although "a terminal" is still named in the failure text.
  const Case cases[] = {
      {"GNOME",
       {"Startup Applications", "Tweaks", true},
       "You can turn it off in Startup Applications.",
       "Turn on the Tavro Agent Runner in Startup Applications, then return to Tavro.",
       "Open Tweaks",
       "If the issue continues, check Startup Applications in Tweaks."},
      {"KDE Plasma",
       {"Autostart", "System Settings", true},
       "You can turn it off in Autostart.",
       "Turn on the Tavro Agent Runner in Autostart, then return to Tavro.",
       "Open System Settings",
       "If the issue continues, check Autostart in System Settings."},
      {"systemd",
       {"the systemd user services (systemctl --user)", "a terminal", false},
       "You can turn it off in the systemd user services (systemctl --user).",
       "Turn on the Tavro Agent Runner in the systemd user services (systemctl --user), then "
       "return to Tavro.",
       "Show Command",
       "If the issue continues, check the systemd user services (systemctl --user) in a "
       "terminal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptWords words = wordsFor(linuxWords, c.place);
    // std::string is needed for the ending: two C strings cannot be joined with +.
    EXPECT_EQ(consentAlert(words).informativeText,
              "The runner connects your Tavro agents to supported tools on this computer. It can "
              "continue running after you quit Tavro. " +
                  std::string(c.consentEnd));
    EXPECT_EQ(approvalAlert(words).informativeText, c.approval);
    EXPECT_EQ(approvalAlert(words).buttons, (std::vector<std::string>{c.openButton, "Later"}));
    EXPECT_EQ(failureAlert(words).informativeText,
              "Install Tavro again, then try again from Tavro. " + std::string(c.failureEnd));
  }
}

// Shown in a terminal, an alert does not send the user to a terminal; in a window
// it reads as before.
TEST(PromptsTest, InATerminalNoTextSendsTheUserToATerminal) {
  const platform::PlatformWords linuxWords{"this computer", "again"};
  const PromptWords systemd =
      wordsFor(linuxWords, {"the systemd user services (systemctl --user)", "a terminal", false});
  const PromptWords gnome = wordsFor(linuxWords, {"Startup Applications", "Tweaks", true});
  struct Case {
    const char* name;
    platform::Alert alert;
    const char* inWindow;
    const char* inTerminal;  // empty: the same as in a window
  };
  // The rows differ in which sentence is chosen. The systemd place has nothing to open, so its
  // fallback starts with the command, while GNOME's first says that Tweaks could not be opened.
  // Without a command the user is told where to turn the runner on. A terminal text is expected
  // only where the window text says "in a terminal"; "in Tweaks" holds in both settings, so that
  // row leaves it empty.
  const Case cases[] = {
      {"the command where only a command helps", settingsFallbackAlert(systemd, "systemctl x"),
       "Run this command in a terminal, then return to Tavro:",
       "Run this command, then return to Tavro:"},
      {"the command after a tool that would not open", settingsFallbackAlert(gnome, "rm x"),
       "Tweaks could not be opened. Run this command in a terminal, then return to Tavro:",
       "Tweaks could not be opened. Run this command, then return to Tavro:"},
      {"no command either", settingsFallbackAlert(gnome, ""),
       "Tweaks could not be opened. Turn on the Tavro Agent Runner in Startup Applications, then "
       "return to Tavro.",
       ""},
      {"the failure where only a command helps", failureAlert(systemd),
       "Install Tavro again, then try again from Tavro. If the issue continues, check the systemd "
       "user services (systemctl --user) in a terminal.",
       "Install Tavro again, then try again from Tavro. If the issue continues, check the systemd "
       "user services (systemctl --user)."},
      {"the failure on a desktop with its tool", failureAlert(gnome),
       "Install Tavro again, then try again from Tavro. If the issue continues, check Startup "
       "Applications in Tweaks.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are compared in each row, so a change to the terminal wording cannot alter the
    // window's text unnoticed.
    EXPECT_EQ(c.alert.informativeText, c.inWindow);
    EXPECT_EQ(c.alert.informativeTextInTerminal, c.inTerminal);
  }
}

// The inserted words themselves look like placeholders, which shows whether the replaced text is
// scanned again.
TEST(PromptsTest, WordsAreInsertedAsTheyAreNotReadAsPlaceholders) {
  // {computer} becomes "{place}", which must stay as it is although {place} has the word "P".
  // Replacing one name after another over the whole text, computer before place, would give "on P
  // in P". {unknown} keeps its braces, and the install word can be empty because the text does not
  // use it.
  const PromptWords words{"{place}", "", {"P", "{computer}", true}};
  EXPECT_EQ(composeText("on {computer} in {place} via {application}, {unknown}", words),
            "on {place} in P via {computer}, {unknown}");
}

}  // namespace
}  // namespace runner_setup
