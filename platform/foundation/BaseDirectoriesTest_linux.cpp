/*
 * Checks how the XDG folder lookups choose between an environment variable, the home folder and
 * their defaults. The table tests set the variables through ScopedEnv, one row at a time, and
 * mostly compare paths as text, so that a missing path reads "none" in a failure. Where HOME does
 * not serve, the expected home comes from passwdHome, which asks the password database on its own
 * instead of trusting the code under test. The last test changes the user and the environment, so
 * it runs in a child process and reports back as one line of text.
 */
#include "platform/foundation/BaseDirectories_linux.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileSystem.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/ScopedEnv.h"

namespace platform::xdg {
namespace {
namespace fs = std::filesystem;
using tavro::testing::ChildResult;
using tavro::testing::ScopedEnv;

std::string text(const std::optional<fs::path>& path) { return path ? path->string() : "none"; }

// What the password database gives this user as home, as the lookup must find it.
std::optional<fs::path> passwdHome() {
  const passwd* entry = ::getpwuid(::getuid());
  // The same rule as the lookup's: a home that is not absolute counts as none, and the rows built
  // on it then expect "none".
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return fs::path(entry->pw_dir);
}

TEST(BaseDirectoriesTest, EachUserFolderFromItsVariableElseUnderTheHome) {
  const std::optional<fs::path> fromPasswd = passwdHome();
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> home;
    std::optional<fs::path> base;  // the folder's own value, else the home it falls under
    bool underHome;
  };
  // An empty or relative value has to act just like an unset one, both for the folder's variable
  // and for HOME.
  const Row rows[] = {
      {"absolute variable", "/x/own", "/h", fs::path("/x/own"), false},
      {"relative variable", "x/own", "/h", fs::path("/h"), true},
      {"empty variable", "", "/h", fs::path("/h"), true},
      {"unset variable", std::nullopt, "/h", fs::path("/h"), true},
      {"no HOME", std::nullopt, std::nullopt, fromPasswd, true},
      {"relative HOME", std::nullopt, "h", fromPasswd, true},
      {"empty HOME", std::nullopt, "", fromPasswd, true},
  };
  struct Folder {
    UserFolder folder;
    const char* variable;
    const char* underHome;
  };
  const Folder folders[] = {
      {UserFolder::data, "XDG_DATA_HOME", ".local/share"},
      {UserFolder::config, "XDG_CONFIG_HOME", ".config"},
      {UserFolder::cache, "XDG_CACHE_HOME", ".cache"},
  };
  for (const auto& folder : folders) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(folder.variable) + ", " + row.name);
      ScopedEnv variable(folder.variable, row.variable);
      ScopedEnv home("HOME", row.home);
      std::optional<fs::path> expected = row.base;
      // With the data folder, "relative variable" expects /h/.local/share, while "absolute
      // variable" expects /x/own with nothing appended. A base of nullopt stays nullopt.
      if (expected && row.underHome) *expected /= folder.underHome;
      EXPECT_EQ(text(userDirectory(folder.folder)), text(expected));
    }
  }
}

TEST(BaseDirectoriesTest, RuntimeAndDataDirectories) {
  const struct {
    std::optional<std::string> value;
    std::optional<fs::path> expected;
  } runtimeRows[] = {
      {"/run/user/7", fs::path("/run/user/7")},
      {"run/user/7", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // No row falls back to the home folder: a value that is not absolute leaves the runtime
  // directory unknown.
  for (const auto& row : runtimeRows) {
    SCOPED_TRACE(row.value.value_or("unset"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", row.value);
    EXPECT_EQ(text(runtimeDirectory()), text(row.expected));
  }

  const std::vector<fs::path> defaults{"/usr/local/share", "/usr/share"};
  const struct {
    std::optional<std::string> value;
    std::vector<fs::path> expected;
  } dataRows[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"/a::relative:/b/", {"/a", "/b/"}},
      {"relative", {}},
  };
  // Of "/a::relative:/b/" the empty and the relative entry are dropped, and /b/ keeps its trailing
  // slash. "relative" alone gives an empty list, since the defaults replace only an unset or empty
  // variable.
  for (const auto& row : dataRows) {
    SCOPED_TRACE(row.value.value_or("unset"));
    ScopedEnv dirs("XDG_DATA_DIRS", row.value);
    EXPECT_EQ(dataDirectories(), row.expected);
  }
}

// A user the password database does not know, without HOME: no home, so no user
// folder, and the Application Support directory fails with ENOENT.
TEST(BaseDirectoriesTest, NoHomeAnywhereLeavesTheUserFoldersUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become a user the system does not know";
  const ChildResult child = tavro::testing::runInChild([]() -> std::string {
    const uid_t unknown = 2'000'000'007;
    if (::getpwuid(unknown) != nullptr) return tavro::testing::skipBecause("the uid is known");
    // The real id must change along with the effective one, because the home lookup asks for
    // getuid().
    if (::setresuid(unknown, unknown, unknown) != 0) return "setresuid failed";
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    auto support = FileSystem::real().applicationSupportDirectory();
    return text(homeDirectory()) + " " + text(userDirectory(UserFolder::data)) + " " +
           text(userDirectory(UserFolder::config)) + " " + text(userDirectory(UserFolder::cache)) +
           " " +
           (support ? support->string()
                    : support.error().domain + " " + std::to_string(support.error().code));
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  ASSERT_EQ(child.kind, ChildResult::Kind::done) << child.text;
  // The four "none" are the home, data, config and cache folders, in the order the child joins
  // them.
  EXPECT_EQ(child.text, "none none none none NSPOSIXErrorDomain 2");
}

}  // namespace
}  // namespace platform::xdg
