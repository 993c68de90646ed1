// The Debian package as a machine receives it: installed by dpkg into a throwaway
// root with a database of its own (the machine's own stay untouched), the setup app
// run from the installed bundle against a real systemd user manager, then removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TerminalSession.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::modeOf;
using tavro::testing::readFile;
using tavro::testing::RunResult;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr char kPackage[] = TAVRO_PACKAGE_NAME;
const fs::path kPackageFile = TAVRO_PACKAGE_PATH;
const fs::path kBuiltApp = TAVRO_APP_DIR;
const fs::path kInstalledApp = TAVRO_INSTALL_APP_DIR;
const fs::path kPackageNode = TAVRO_PACKAGE_NODE;
constexpr char kDesktopEntry[] = "usr/share/applications/" TAVRO_ORG_PREFIX ".Tavro.desktop";
constexpr char kIcon[] = "usr/share/icons/hicolor/scalable/apps/" TAVRO_ORG_PREFIX ".Tavro.svg";
constexpr char kUnit[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.service";
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// How every terminal prompt asks: "Press Enter for the default, ..." or, with one
// button, "Press Enter for OK: ".
constexpr char kAnswerPrompt[] = "Press Enter for ";
constexpr char kNeedsRoot[] = "dpkg installs packages as root only";

// Standard output, one line after another.
std::string textOf(const RunResult& out) {
  std::string text;
  for (const auto& line : out.stdoutLines) text += (text.empty() ? "" : "\n") + line.text;
  return text;
}

RunResult run(const fs::path& program, const std::vector<std::string>& arguments) {
  return tavro::testing::run(program, arguments, "", 120s);
}

std::string field(const std::string& name) {
  return textOf(run("/usr/bin/dpkg-deb", {"--field", kPackageFile, name}));
}

// The package names a Depends-style field mentions, versions and alternatives apart.
std::set<std::string> namesIn(const std::string& relation) {
  std::set<std::string> names;
  std::string item;
  std::istringstream in(relation);
  while (std::getline(in, item, ',')) {
    std::istringstream alternatives(item);
    std::string alternative;
    while (std::getline(alternatives, alternative, '|')) {
      std::istringstream words(alternative);
      std::string name;
      if (words >> name) names.insert(name);
    }
  }
  return names;
}

struct Entry {
  fs::file_type type;
  mode_t mode;
  fs::path linkTarget;
  bool operator==(const Entry&) const = default;
};

// Every entry below `top`, by its path relative to it; links are not followed.
std::map<std::string, Entry> treeOf(const fs::path& top) {
  std::map<std::string, Entry> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto status = it->symlink_status();
    Entry entry{status.type(), static_cast<mode_t>(status.permissions()), {}};
    if (status.type() == fs::file_type::symlink) entry.linkTarget = fs::read_symlink(it->path());
    tree[it->path().lexically_relative(top).string()] = entry;
  }
  return tree;
}

// dpkg with a database and an installation root of its own. The database holds the
// machine's own records of the packages ours depends on, so that dpkg checks the
// dependencies against what is really installed here.
class ThrowawayRoot final {
 public:
  ThrowawayRoot() {
    for (const char* folder : {"info", "updates", "triggers"})
      fs::create_directories(admin_ / folder);
    fs::create_directories(root_);
    std::vector<std::string> query = {"--status"};
    for (const auto& name : namesIn(field("Depends"))) query.push_back(name);
    writeFile(admin_ / "status", textOf(run("/usr/bin/dpkg-query", query)) + "\n");
    writeFile(admin_ / "available", "");
  }

  const fs::path& root() const { return root_; }

  RunResult dpkg(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = {"--admindir=" + admin_.string(), "--instdir=" + root_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run("/usr/bin/dpkg", all);
  }

  std::string status() const {
    return textOf(run("/usr/bin/dpkg-query", {"--admindir=" + admin_.string(), "--show",
                                              "--showformat=${Status}", kPackage}));
  }

  fs::path installed(const fs::path& absolute) const { return root_ / absolute.relative_path(); }

 private:
  TempDir dir_{"tavro-dpkg"};
  fs::path admin_ = dir_.path() / "admin";
  fs::path root_ = dir_.path() / "root";
};

// The calling thread in a mount namespace of its own, whose changes never reach the
// machine's, with `source` bound over `target`; back in the original one when done.
class PrivateBind final {
 public:
  PrivateBind(const fs::path& source, const fs::path& target) : target_(target) {
    original_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = fs::current_path();
    if (original_ < 0 || unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    bound_ = true;
  }
  PrivateBind(const PrivateBind&) = delete;
  PrivateBind& operator=(const PrivateBind&) = delete;
  ~PrivateBind() { leave(); }

  const std::string& error() const { return error_; }

  void leave() {
    if (bound_) umount2(target_.c_str(), MNT_DETACH);
    bound_ = false;
    if (entered_) {
      EXPECT_EQ(setns(original_, CLONE_NEWNS), 0) << std::strerror(errno);
      std::error_code ec;
      fs::current_path(cwd_, ec);
    }
    entered_ = false;
    if (original_ >= 0) close(original_);
    original_ = -1;
  }

 private:
  fs::path target_;
  fs::path cwd_;
  int original_ = -1;
  bool entered_ = false;
  bool bound_ = false;
  std::string error_;
};

// Runs `program` on a pseudo-terminal, as a user who opens it from a terminal would,
// presses Enter at each prompt, and gives what the terminal showed and the exit status.
std::pair<std::string, int> runAnsweringPrompts(const fs::path& program,
                                                const std::vector<std::string>& environment) {
  tavro::testing::TerminalSession session(program, environment);
  if (!session.started()) return {"could not start " + program.string(), -1};
  const int status = session.answerEachUntilExit(kAnswerPrompt, "\n", 60s);
  if (status < 0) return {session.output() + "\n(killed: still running after 60 s)", -1};
  return {session.output(), status};
}

// The program an Exec= line of a desktop entry starts: its first, double-quoted word.
fs::path execProgram(const std::string& entry) {
  const auto at = entry.find("\nExec=\"");
  if (at == std::string::npos) return {};
  const auto begin = at + std::strlen("\nExec=\"");
  return entry.substr(begin, entry.find('"', begin) - begin);
}

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPackageFile))
        << kPackageFile << " is missing (test PackageBuild makes it)";
  }

  // Installs the package, or fails the test.
  void install() {
    const auto out = root_.dpkg({"--install", kPackageFile.string()});
    ASSERT_EQ(out.exitStatus(), 0) << textOf(out) << out.standardError;
    ASSERT_EQ(root_.status(), "install ok installed");
  }

  // Removes the package; afterwards the root must be as empty as before.
  void removeLeavingNothing() {
    const auto out = root_.dpkg({"--remove", kPackage});
    ASSERT_EQ(out.exitStatus(), 0) << textOf(out) << out.standardError;
    EXPECT_EQ(root_.status(), "") << "dpkg still knows the package";
    std::string left;
    for (const auto& [path, entry] : treeOf(root_.root())) left += path + "\n";
    EXPECT_EQ(left, "") << "left behind by dpkg --remove";
  }

  ThrowawayRoot root_;
};

// The library names an executable holds as text: those it opens with dlopen (and
// those it links, which dpkg-shlibdeps already declares).
std::set<std::string> libraryNamesIn(const fs::path& file) {
  static const std::regex kSoname("lib[A-Za-z0-9_+.-]*\\.so\\.[0-9]+");
  std::set<std::string> names;
  const std::string bytes = readFile(file);
  std::string run;
  for (char c : bytes + '\0') {
    if (c >= 0x20 && c < 0x7f) {
      run += c;
      continue;
    }
    for (std::sregex_iterator it(run.begin(), run.end(), kSoname), end; it != end; ++it)
      names.insert(it->str());
    run.clear();
  }
  return names;
}

TEST_F(PackageInstall, DeclaresEveryLibraryItsProgramsLoadAndRunsNoScripts) {
  const auto depends = namesIn(field("Depends"));
  const auto recommends = namesIn(field("Recommends"));
  // nodejs and GLib by hand; the linked libraries as dpkg-shlibdeps found them.
  for (const char* name : {"nodejs", "libglib2.0-0", "libc6", "libstdc++6", "libsystemd0",
                           "libcurl4", "libplist3", "libseccomp2"}) {
    EXPECT_TRUE(depends.contains(name)) << name << " missing from Depends: " << field("Depends");
  }
  // Opened at run time, and done without: the prompts go to the terminal, the
  // portal's icon goes without its square fit.
  EXPECT_EQ(recommends, (std::set<std::string>{"libgtk-3-0", "libgdk-pixbuf-2.0-0"}))
      << field("Recommends");
  for (const char* name : {"libgtk-3-0", "libgdk-pixbuf-2.0-0"})
    EXPECT_FALSE(depends.contains(name)) << name << " is opened at run time only";

  // Every library an installed executable names, linked or opened at run time,
  // comes from a package that ours declares.
  TempDir files("tavro-files");
  ASSERT_EQ(
      run("/usr/bin/dpkg-deb", {"--extract", kPackageFile, files.path().string()}).exitStatus(), 0);
  std::set<std::string> seen;
  for (const auto& [path, entry] : treeOf(files.path())) {
    if (entry.type != fs::file_type::regular || (entry.mode & 0111) == 0) continue;
    for (const auto& soname : libraryNamesIn(files.path() / path)) {
      if (!seen.insert(soname).second) continue;
      const std::string owner = textOf(run("/usr/bin/dpkg-query", {"--search", "*/" + soname}));
      ASSERT_FALSE(owner.empty()) << soname << " (named in " << path << ") is on no package here";
      const std::string package = owner.substr(0, owner.find_first_of(":,"));
      EXPECT_TRUE(depends.contains(package) || recommends.contains(package))
          << soname << ", named in " << path << ", comes from " << package
          << ", which the package neither depends on nor recommends";
    }
  }
  EXPECT_TRUE(seen.contains("libgtk-3.so.0") && seen.contains("libglib-2.0.so.0") &&
              seen.contains("libgio-2.0.so.0") && seen.contains("libgdk_pixbuf-2.0.so.0"))
      << "the run-time libraries were not found in the executables";

  TempDir control("tavro-control");
  const auto out = run("/usr/bin/dpkg-deb", {"--control", kPackageFile, control.path().string()});
  ASSERT_EQ(out.exitStatus(), 0) << out.standardError;
  EXPECT_EQ(tavro::testing::entriesOf(control.path()),
            (std::set<std::string>{"control", "md5sums"}))
      << "a maintainer script, trigger or conffile in the package";

  // Installed-Size counts the files themselves, each rounded up to a KiB, and at most
  // one KiB more per entry: not what Helpers/node links to.
  TempDir unpacked("tavro-unpacked");
  ASSERT_EQ(
      run("/usr/bin/dpkg-deb", {"--extract", kPackageFile, unpacked.path().string()}).exitStatus(),
      0);
  uintmax_t bytes = 0;
  const auto tree = treeOf(unpacked.path());
  for (const auto& [path, entry] : tree) {
    if (entry.type == fs::file_type::regular) bytes += fs::file_size(unpacked.path() / path);
  }
  const uintmax_t size = std::stoull(field("Installed-Size"));
  EXPECT_GE(size * 1024, bytes);
  EXPECT_LE(size, bytes / 1024 + 2 * tree.size());
}

TEST_F(PackageInstall, InstallsTheAssembledBundleWithPackageModesAndRemovesEveryFile) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path app = root_.installed(kInstalledApp);

  // The layout of the bundle that runs in the build tree, file for file.
  const auto built = treeOf(kBuiltApp);
  const auto installed = treeOf(app);
  std::set<std::string> builtPaths, installedPaths;
  for (const auto& [path, entry] : built) builtPaths.insert(path);
  for (const auto& [path, entry] : installed) installedPaths.insert(path);
  EXPECT_EQ(installedPaths, builtPaths);

  const std::string sourceDir = TAVRO_SOURCE_DIR;
  for (const auto& [path, entry] : installed) {
    SCOPED_TRACE(path);
    if (!built.contains(path)) continue;
    const Entry& original = built.at(path);
    EXPECT_EQ(entry.type, original.type);
    switch (entry.type) {
      case fs::file_type::directory:
        EXPECT_EQ(entry.mode, 0755u);
        break;
      case fs::file_type::regular: {
        EXPECT_EQ(entry.mode, (original.mode & S_IXUSR) ? 0755u : 0644u);
        // Nothing in the bundle may lean on the tree it was built in.
        const std::string bytes = readFile(app / path);
        EXPECT_EQ(bytes.find(sourceDir), std::string::npos) << "names " << sourceDir;
        break;
      }
      case fs::file_type::symlink:
        EXPECT_EQ(path, "Contents/Helpers/node");
        EXPECT_EQ(entry.linkTarget, kPackageNode);
        EXPECT_EQ(access(kPackageNode.c_str(), X_OK), 0)
            << kPackageNode << " is not this machine's node";
        break;
      default:
        ADD_FAILURE() << "unexpected kind of file";
    }
  }

  // Where desktops find the product, started from the installed bundle.
  const fs::path entry = root_.root() / kDesktopEntry;
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(modeOf(entry), 0644u);
  const std::string text = readFile(entry);
  EXPECT_EQ(execProgram(text), kInstalledApp / "Contents/MacOS/TavroRunnerSetup") << text;
  EXPECT_NE(text.find("\nIcon=" TAVRO_ORG_PREFIX ".Tavro\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(root_.root() / kIcon));

  removeLeavingNothing();
}

TEST_F(PackageInstall, SetupAppFromTheInstalledBundleRunsTheAgentThroughTheInstalledLauncher) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  ASSERT_NO_FATAL_FAILURE(install());

  // The bundle at the very place it is installed to, as this test's processes alone see it.
  const fs::path top =
      *kInstalledApp.begin() == "/" ? *std::next(kInstalledApp.begin()) : fs::path();
  if (top.empty() || !fs::is_directory(fs::path("/") / top))
    GTEST_SKIP() << "no /" << top << " here";
  PrivateBind bind(root_.root() / top, fs::path("/") / top);
  if (!bind.error().empty()) GTEST_SKIP() << "no private mount namespace: " << bind.error();
  ASSERT_TRUE(fs::exists(kInstalledApp / "Contents/Info.plist"));

  SystemdUserManager manager;
  if (!manager.running()) GTEST_SKIP() << "no systemd user manager: " << manager.skipReason();

  // Started as the desktop entry says, from a terminal so that consent is asked there.
  const fs::path program = execProgram(readFile(root_.root() / kDesktopEntry));
  ASSERT_EQ(program, kInstalledApp / "Contents/MacOS/TavroRunnerSetup");
  auto environment = manager.environment();
  environment.push_back("TERM=dumb");
  const auto [shown, status] = runAnsweringPrompts(program, environment);
  ASSERT_EQ(status, 0) << shown;
  ASSERT_NE(shown.find(kAnswerPrompt), std::string::npos) << "no consent prompt:\n" << shown;

  const fs::path record = manager.dataHome() / kSubsystem / "registration.json";
  ASSERT_TRUE(fs::exists(record)) << shown;
  EXPECT_EQ(readFile(record), "{\"registeredBuild\":\"" TAVRO_BUILD_VERSION "\"}");
  const fs::path launcher = kInstalledApp / "Contents/Helpers/tavro-agent-runner";
  const std::string execStart =
      manager.systemctl({"show", "-p", "ExecStart", "--value", kUnit}).text;
  EXPECT_NE(execStart.find("path=" + launcher.string() + " "), std::string::npos) << execStart;

  // The launcher replaced itself with this machine's node running the installed runner.
  const std::string script = (kInstalledApp / "Contents/Resources/AgentRunner/runner.mjs").string();
  std::string cmdline, exe;
  for (int i = 0; i < 250 && cmdline.find(script) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string pid = manager.systemctl({"show", "-p", "MainPID", "--value", kUnit}).text;
    std::error_code ec;
    if (pid.empty() || pid == "0" || !fs::exists("/proc/" + pid + "/cmdline", ec)) continue;
    cmdline = readFile("/proc/" + pid + "/cmdline");
    exe = fs::read_symlink("/proc/" + pid + "/exe", ec).string();
  }
  EXPECT_NE(cmdline.find(script), std::string::npos)
      << "the agent does not run the installed runner; its command line: " << cmdline << "\n"
      << manager.systemctl({"status", "--no-pager", kUnit}).text;
  EXPECT_NE(cmdline.find(std::string("--bundle-launcher") + '\0' + launcher.string()),
            std::string::npos)
      << cmdline;
  EXPECT_EQ(exe, fs::canonical(kPackageNode).string());

  // Removing the package takes every file of ours; the user's registration stays theirs.
  manager.stop();
  bind.leave();
  removeLeavingNothing();
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(manager.unitDirectory() / kUnit));
}

}  // namespace
