/*
 * Checks the settings tool table directly, and the choosing and launching of a tool through a
 * separate probe process. The fixture builds a throwaway home with a desktop file and a shell
 * script in place of the real program, then runs the probe with an environment pointing there.
 * What the probe prints shows the place it named and whether it opened anything; the file the
 * script leaves behind shows what was really started and with which arguments. The expected rows
 * are written out here apart from the table under test, so a change to one has to be made in the
 * other.
 */
#include "platform/login_items/SettingsLauncher_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::readFile;
using tavro::testing::writeFile;

// Each desktop's tool as Debian 12 ships it: the desktop file its package
// installs and that file's own Exec line (gnome-tweaks, plasma-workspace,
// xfce4-session, cinnamon, mate-session-manager, lxqt-session).
struct DesktopRow {
  const char* currentDesktop;
  const char* desktopFile;
  const char* program;
  const char* arguments;  // after the program, as the Exec line has them
  const char* place;
  const char* application;
};
constexpr DesktopRow kDebianDesktops[] = {
    {"GNOME", "org.gnome.tweaks.desktop", "gnome-tweaks", "", "Startup Applications", "Tweaks"},
    {"ubuntu:GNOME", "org.gnome.tweaks.desktop", "gnome-tweaks", "", "Startup Applications",
     "Tweaks"},
    {"Unity", "org.gnome.tweaks.desktop", "gnome-tweaks", "", "Startup Applications", "Tweaks"},
    {"KDE", "kcm_autostart.desktop", "systemsettings", "kcm_autostart", "Autostart",
     "System Settings"},
    {"XFCE", "xfce-session-settings.desktop", "xfce4-session-settings", "", "Application Autostart",
     "Session and Startup"},
    {"X-Cinnamon", "cinnamon-settings-startup.desktop", "cinnamon-settings", "startup",
     "Startup Applications", "System Settings"},
    {"MATE", "mate-session-properties.desktop", "mate-session-properties", "",
     "Startup Applications", "Control Center"},
    {"LXQt", "lxqt-config-session.desktop", "lxqt-config-session", "", "Autostart",
     "Session Settings"},
};

// Beyond the rows, this covers a token in another case ("kde"), an unknown token before a known
// one ("sway:XFCE"), and lists without any match, including the empty one.
TEST(StartupSettingsTable, KnowsEachDesktopByTheFirstTokenItHasARowFor) {
  for (const DesktopRow& row : kDebianDesktops) {
    SCOPED_TRACE(row.currentDesktop);
    const StartupSettingsTool* tool = startupSettingsToolFor(row.currentDesktop);
    // The tool is dereferenced below, so a missing row has to end the test here.
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->desktopFile, row.desktopFile);
    EXPECT_EQ(tool->place, row.place);
    EXPECT_EQ(tool->application, row.application);
  }
  EXPECT_EQ(startupSettingsToolFor("kde")->desktopFile, "kcm_autostart.desktop");
  EXPECT_EQ(startupSettingsToolFor("sway:XFCE")->desktopFile, "xfce-session-settings.desktop");
  EXPECT_EQ(startupSettingsToolFor("sway"), nullptr);
  EXPECT_EQ(startupSettingsToolFor(""), nullptr);
}

// A session in a throwaway home: its desktop's tool is a desktop file (Debian's
// Exec line) in a data folder of the test's own, whose program is a stand-in
// that records how it was started.
class DesktopSession : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path dataDir() const { return tmp_.path() / "share"; }
  fs::path binDir() const { return tmp_.path() / "bin"; }
  fs::path record() const { return tmp_.path() / "started"; }

  // With withProgram false the entry is written but its Exec line names a program that is not in
  // binDir, which is how a broken installation is imitated.
  void installTool(const DesktopRow& row, bool withProgram = true) {
    std::string exec = row.program;
    if (*row.arguments != '\0') exec += std::string(" ") + row.arguments;
    writeFile(dataDir() / "applications" / row.desktopFile,
              "[Desktop Entry]\nType=Application\nName=" + std::string(row.application) +
                  "\nExec=" + exec + "\nOnlyShowIn=" + row.currentDesktop + ";\n");
    if (!withProgram) return;
    const fs::path program = binDir() / row.program;
    // The script writes the program's name, its arguments one to a line, and the startup id. It
    // writes to a ".tmp" file and renames that, so started() can't read a half-written record. For
    // KDE the record is "systemsettings", "kcm_autostart" and "DESKTOP_STARTUP_ID=", each on its
    // own line.
    writeFile(program,
              "#!/bin/sh\n{ printf '%s\\n' \"$(basename \"$0\")\" \"$@\"; "
              "printf 'DESKTOP_STARTUP_ID=%s\\n' \"$DESKTOP_STARTUP_ID\"; } > '" +
                  record().string() + ".tmp' && mv '" + record().string() + ".tmp' '" +
                  record().string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  // The probe's output, run with `currentDesktop` in a session of this home.
  std::string probe(const std::string& currentDesktop) {
    // binDir comes first in PATH so that the script is found before a real tool of the same name;
    // /usr/bin and /bin stay because the script itself calls basename and mv. XDG_DATA_HOME points
    // to a folder where nothing is installed, so the desktop file can come only from dataDir.
    auto out = tavro::testing::runForOutput(
        {TAVRO_SETTINGS_PROBE, (home() / ".config/autostart").string()},
        {{"HOME", home().string()},
         {"XDG_CURRENT_DESKTOP", currentDesktop},
         {"XDG_DATA_HOME", (home() / ".local/share").string()},
         {"XDG_DATA_DIRS", dataDir().string()},
         {"PATH", binDir().string() + ":/usr/bin:/bin"},
         {"DISPLAY", std::nullopt},
         {"WAYLAND_DISPLAY", std::nullopt}});
    return out ? *out : "(the probe failed)";
  }

  // The launched program runs on its own, so its record may appear after the probe has ended. This
  // polls for about five seconds (250 times 20 ms) and then returns a text that no expected record
  // equals, which makes the failure readable.
  std::string started() {
    for (int i = 0; i < 250 && !fs::exists(record()); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(record()) ? readFile(record()) : "(nothing was started)";
  }

  tavro::testing::TempDir tmp_{"settings-launcher"};
};

TEST_F(DesktopSession, EachDesktopsToolIsStartedThroughItsDesktopFile) {
  for (const DesktopRow& row : kDebianDesktops) {
    SCOPED_TRACE(row.currentDesktop);
    // All traces of the previous row go first: a leftover tool could be launched in place of this
    // one, and a leftover record would satisfy started() at once.
    fs::remove_all(dataDir());
    fs::remove_all(binDir());
    fs::remove(record());
    installTool(row);
    EXPECT_EQ(probe(row.currentDesktop), "place " + std::string(row.place) + "\napplication " +
                                             row.application + "\ncanOpen 1\nopened\n");
    std::string expected = std::string(row.program) + "\n";
    // Where a row has arguments they are a single word, so they take exactly one line of the
    // record.
    if (*row.arguments != '\0') expected += std::string(row.arguments) + "\n";
    // No display here, so no startup notification either.
    expected += "DESKTOP_STARTUP_ID=\n";
    EXPECT_EQ(started(), expected);
  }
}

// The first three cases stop at the lookup, so the place is the autostart folder. In the last the
// desktop file exists, which is enough for canOpen 1, and the missing program shows up only when
// the launch is tried; the fallback command is due in all four.
TEST_F(DesktopSession, WhereNothingCanBeOpenedTheFallbackCommandIsGiven) {
  struct Case {
    const char* name;
    const char* currentDesktop;
    bool desktopFile;
    bool program;
    const char* words;  // the probe's first three lines
  };
  const std::string folder =
      "place the autostart folder (~/.config/autostart)\n"
      "application a terminal\ncanOpen 0\n";
  const std::string tweaks = "place Startup Applications\napplication Tweaks\ncanOpen 1\n";
  const Case cases[] = {
      {"a desktop without a known tool", "sway", false, false, folder.c_str()},
      {"no desktop named", "", false, false, folder.c_str()},
      {"the tool's desktop file is not installed", "GNOME", false, false, folder.c_str()},
      // The entry is there but its program is not: the launch fails.
      {"the tool's program is missing", "GNOME", true, false, tweaks.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    fs::remove_all(binDir());
    if (c.desktopFile) installTool(kDebianDesktops[0], c.program);
    EXPECT_EQ(probe(c.currentDesktop), std::string(c.words) + "fallback the fallback command\n");
  }
  // The record is not cleared between cases, so this one check covers them all.
  EXPECT_FALSE(fs::exists(record()));
}

TEST(SystemdSettingsPlace, NamesTheCommandAndCannotBeOpened) {
  const LoginItemsSettingsPlace place = systemdSettingsPlace();
  EXPECT_EQ(place.place, "the systemd user services (systemctl --user)");
  EXPECT_EQ(place.application, "a terminal");
  EXPECT_FALSE(place.canOpen);
}

}  // namespace
}  // namespace platform
