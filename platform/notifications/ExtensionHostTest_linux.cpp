#include "platform/notifications/ExtensionHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlistBytes.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavro::testing::ChildProcess;
using tavro::testing::RunResult;
using tavro::testing::SpawnOptions;
using tavro::testing::Stream;

// The test extension, installed in a bundle of its own whose Info.plist names
// the principal class under test.
class ExtensionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
  }

  std::filesystem::path install(const std::string& principalClass) {
    const auto contents = dir.path() / (principalClass + ".appex") / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    const auto executable = contents / "MacOS" / "TestExtension";
    std::filesystem::copy_file(TAVRO_TEST_EXTENSION, executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    // A file of the extension's own (NotUTF8 attaches it).
    std::filesystem::create_directories(contents / "Resources");
    tavro::testing::writeFile(contents / "Resources" / "art-\xff.png", "\x89PNG artwork");
    tavro::testing::writeFile(contents / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tavro.Tavro.NotificationService</string>
<key>NSExtension</key><dict><key>NSExtensionPrincipalClass</key><string>)" +
                                                           principalClass +
                                                           R"(</string></dict>
</dict></plist>
)");
    return executable;
  }

  RunResult run(const std::string& principalClass, const std::string& input,
                std::vector<std::string> arguments = {}, SpawnOptions options = {}) {
    return tavro::testing::run(install(principalClass), arguments, input, 20s, std::move(options));
  }

  std::set<std::string> storeEntries() const {
    return std::filesystem::exists(store) ? tavro::testing::entriesOf(store)
                                          : std::set<std::string>{};
  }

  static std::vector<json> parsedLines(const RunResult& output) {
    std::vector<json> lines;
    for (const auto& line : output.stdoutLines) {
      lines.push_back(json::parse(line.text, nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << line.text;
    }
    return lines;
  }

  tavro::testing::TempDir dir{"tavro-host"};
  tavro::testing::TempDir tmp{"tavro-host-tmp"};
  tavro::testing::TempDir cacheHome{"tavro-host-cache"};
  std::filesystem::path store =
      cacheHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments";
};

// A JSON object nested `depth` levels deep.
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text.append(depth, '}');
  return text;
}

TEST_F(ExtensionHostTest, MakesContentFromTheAPSSectionAndKeepsTheWholePayload) {
  struct Row {
    const char* payload;
    const char* delivered;  // the line's fields other than identifier and userInfo
  };
  static constexpr Row kRows[] = {
      {R"({"aps":{"alert":{"title":"T","subtitle":"S","body":"B"},"sound":"chime","badge":3,
          "thread-id":"th","category":"cat"},"tavro":{"k":1},"extra":[1,2]})",
       R"({"title":"echo:T","subtitle":"S","body":"B","sound":"chime","badge":3,
          "threadIdentifier":"th","categoryIdentifier":"cat","attachments":[]})"},
      {R"({"aps":{"alert":"only a body","sound":{"critical":1,"name":"alarm"}}})",
       R"({"title":"echo:","subtitle":"","body":"only a body","sound":"alarm","badge":null,
          "threadIdentifier":"","categoryIdentifier":"","attachments":[]})"},
      {R"({"aps":{"alert":7,"sound":false,"badge":"3","thread-id":1,"category":null}})",
       R"({"title":"echo:","subtitle":"","body":"","sound":null,"badge":null,
          "threadIdentifier":"","categoryIdentifier":"","attachments":[]})"},
      {R"({"aps":"not a map","custom":true})",
       R"({"title":"echo:","subtitle":"","body":"","sound":null,"badge":null,
          "threadIdentifier":"","categoryIdentifier":"","attachments":[]})"},
      {R"({})",
       R"({"title":"echo:","subtitle":"","body":"","sound":null,"badge":null,
          "threadIdentifier":"","categoryIdentifier":"","attachments":[]})"},
  };
  std::string input;
  for (const Row& row : kRows) input += json::parse(row.payload).dump() + "\n";
  const RunResult output = run("Echo", input);
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(output.standardError, "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), std::size(kRows));

  std::set<std::string> identifiers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kRows[i].payload);
    json line = lines[i];  // Echo delivers at once, so in input order
    EXPECT_EQ(line["userInfo"], json::parse(kRows[i].payload));
    const std::string identifier = line["identifier"];
    EXPECT_EQ(identifier.size(), 36u) << identifier;
    EXPECT_EQ(identifier.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << identifier;
    identifiers.insert(identifier);
    line.erase("userInfo");
    line.erase("identifier");
    EXPECT_EQ(line, json::parse(kRows[i].delivered));
  }
  EXPECT_EQ(identifiers.size(), lines.size());
}

// Hostile lines too: nested deep enough to exhaust the stack of anything that
// recurses over them, or long enough to exhaust memory if kept whole.
TEST_F(ExtensionHostTest, ReportsEachLineThatIsNotARequestAndGoesOn) {
  const std::string deepest = nested(100'000);
  const std::string tooDeep = nested(65);
  const std::string deepEnough = nested(64);
  const std::string tooLong = "{\"k\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  const std::string input = "{\"n\":1}\n{\"n\":\n\n[1,2]\n\"text\"\n" + deepest + "\n" + tooDeep +
                            "\n" + tooLong + "\n" + deepEnough + "\n{\"n\":2}\n";
  const RunResult output = run("Echo", input);
  EXPECT_EQ(output.exitStatus(), 0);
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["userInfo"], json({{"n", 1}}));
  EXPECT_EQ(lines[1]["userInfo"], json::parse(deepEnough));
  EXPECT_EQ(lines[2]["userInfo"], json({{"n", 2}}));
  const std::string prefix = "TavroNotificationService: line ";
  EXPECT_EQ(
      output.standardError,
      prefix + "2: not a notification request (a JSON object): {\"n\":\n" + prefix +
          "4: not a notification request (a JSON object): [1,2]\n" + prefix +
          "5: not a notification request (a JSON object): \"text\"\n" + prefix +
          "6: not a notification request (nested deeper than 64 levels): " + deepest.substr(0, 80) +
          "...\n" + prefix + "7: not a notification request (nested deeper than 64 levels): " +
          tooDeep.substr(0, 80) + "...\n" + prefix +
          "8: not a notification request (longer than 1048576 bytes): " + tooLong.substr(0, 80) +
          "...\n");
}

TEST_F(ExtensionHostTest, DeliversTheOriginalContentWhenTheHandlerIsNeverCalled) {
  const RunResult output = run("Silent", "{\"aps\":{\"alert\":\"a\"},\"n\":1}\n{\"n\":2}\n",
                               {"--time-budget-ms", "300"});
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(output.standardError, "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 2u);
  std::set<json> userInfos{lines[0]["userInfo"], lines[1]["userInfo"]};
  EXPECT_EQ(userInfos,
            (std::set<json>{json({{"aps", {{"alert", "a"}}}, {"n", 1}}), json({{"n", 2}})}));
  // The budget, then the grace for a handler that never comes.
  for (const auto& line : output.stdoutLines) EXPECT_GE(line.at, 1300ms);
  EXPECT_LT(output.elapsed, 10s);
}

TEST_F(ExtensionHostTest, CallsTheTimeExpiryWhenTheBudgetRunsOut) {
  const RunResult output = run("DeliverOnExpiry", "{\"aps\":{\"alert\":{\"title\":\"t\"}}}\n",
                               {"--time-budget-ms", "200"});
  EXPECT_EQ(output.exitStatus(), 0);
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["title"], "expired:t");
  EXPECT_GE(output.stdoutLines[0].at, 200ms);
}

// What the host gives a request when not told otherwise: the platform's 30 s. (The
// tests pass --time-budget-ms; the 1 s grace after it is timed below.)
TEST(ExtensionHostBudgetTest, IsThePlatformsThirtySeconds) {
  EXPECT_EQ(kServiceExtensionTimeBudget, 30s);
}

// After the expiry a handler already on its way is the one shown, within the
// grace; one that comes later is ignored and its attachment removed. The budget
// starts only once didReceive has returned.
TEST_F(ExtensionHostTest, GivesAHandlerOnItsWayAGraceAfterTheExpiry) {
  struct Row {
    const char* principalClass;
    const char* title;
    std::chrono::milliseconds notBefore;
    std::chrono::milliseconds before;
    bool ignoredCall;
  };
  static constexpr Row kRows[] = {
      {"CallsLateWithinTheGrace", "late:t", 600ms, 1200ms, false},
      {"CallsLateBeyondTheGrace", "t", 1200ms, 1800ms, true},
      {"SlowToReceive", "expired:t", 600ms, 1000ms, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.principalClass);
    const RunResult output = run(row.principalClass, "{\"aps\":{\"alert\":{\"title\":\"t\"}}}\n",
                                 {"--time-budget-ms", "200"});
    EXPECT_EQ(output.exitStatus(), 0);
    const auto lines = parsedLines(output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["title"], row.title);
    EXPECT_EQ(lines[0]["attachments"], json::array());
    EXPECT_GE(output.stdoutLines[0].at, row.notBefore);
    EXPECT_LT(output.stdoutLines[0].at, row.before);
    if (row.ignoredCall) {
      EXPECT_NE(output.standardError.find("content handler called after the request was "
                                          "delivered; ignored"),
                std::string::npos)
          << output.standardError;
    } else {
      EXPECT_EQ(output.standardError, "");
    }
    EXPECT_EQ(storeEntries(), std::set<std::string>{})
        << "the ignored call's attachment was left behind";
    std::filesystem::remove_all(dir.path() / (std::string(row.principalClass) + ".appex"));
  }
}

// A worker that lets go of its request's handler just after the last delivery,
// while the host ends: nothing of the host's may still be reached through it (a
// request's timer outliving its context was a use after free; the sanitizer
// builds show it).
TEST_F(ExtensionHostTest, EndsCleanlyWhenAWorkerLetsGoOfARequestLate) {
  const auto executable = install("LetsGoLate");
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const RunResult output = tavro::testing::run(executable, {"--time-budget-ms", "50"},
                                                 "{\"aps\":{\"alert\":{\"title\":\"t\"}}}\n", 20s);
    EXPECT_EQ(output.exitStatus(), 0);
    EXPECT_EQ(output.standardError, "");
    ASSERT_EQ(output.stdoutLines.size(), 1u);
    EXPECT_NE(output.stdoutLines[0].text.find("\"title\":\"expired:t\""), std::string::npos);
  }
}

// Work the extension started that has not let go two seconds after the last
// delivery is not waited for, but the presenter still is: ended, it shows what
// the desktop has not been shown yet, within its own bound.
TEST_F(ExtensionHostTest, EndsItsPresenterAlsoWhenItDoesNotWaitForTheExtensionsWork) {
  SpawnOptions options;
  options.environmentChanges = {{"TAVRO_TEST_PRESENTER", "1"}};
  const RunResult output =
      run("KeepsWorking", "{\"aps\":{\"alert\":{\"title\":\"t\"}}}\n", {}, std::move(options));
  EXPECT_EQ(output.exitStatus(), 0);
  ASSERT_EQ(output.stdoutLines.size(), 1u);
  EXPECT_NE(output.stdoutLines[0].text.find("\"title\":\"working:t\""), std::string::npos);
  EXPECT_EQ(output.standardError, "presenter ended, given: working:t\n");
  // The two seconds the work is given, and not a second more.
  const auto end = output.elapsed - output.stdoutLines[0].at;
  EXPECT_GE(end, 2s);
  EXPECT_LT(end, 3s);
}

// Content the JSON writer refuses as it is still goes out, once, and the host
// ends: bad text replaced, a path that is not UTF-8 (a cache folder so named)
// written as its file URL. The extension's own file (from its bundle) is copied
// into the store and left where it was.
TEST_F(ExtensionHostTest, WritesContentThatIsNotUTF8) {
  const std::filesystem::path strange = cacheHome.path() / "caf\xe9";
  const RunResult output =
      run("NotUTF8", "{\"n\":1}\n", {}, {.environmentChanges = {{"XDG_CACHE_HOME", strange}}});
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(output.standardError, "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["title"], "bad \xEF\xBF\xBD\xEF\xBF\xBD title ");
  ASSERT_EQ(lines[0]["attachments"].size(), 1u);
  const json& attachment = lines[0]["attachments"][0];
  EXPECT_EQ(attachment["file"], nullptr);
  const std::string url = attachment["url"];
  const std::string folder = "file://" + cacheHome.path().string() +
                             "/caf%E9/com.tavro.Tavro.NotificationService/Attachments/";
  ASSERT_EQ(url.rfind(folder, 0), 0u) << url;
  const std::string name = url.substr(folder.size());
  EXPECT_EQ(tavro::testing::readFile(strange / "com.tavro.Tavro.NotificationService" /
                                     "Attachments" / name),
            "\x89PNG artwork");
  EXPECT_EQ(tavro::testing::readFile(dir.path() / "NotUTF8.appex" / "Contents" / "Resources" /
                                     "art-\xff.png"),
            "\x89PNG artwork");
}

// A delivered line that cannot be written is never lost in silence.
TEST_F(ExtensionHostTest, FailsLoudlyWhenStandardOutputCannotBeWritten) {
  struct Row {
    const char* what;
    Stream output;
    const char* message;
  };
  const Row kRows[] = {
      {"closed", Stream::closed(), "standard output is closed"},
      {"full", Stream::file("/dev/full"), "standard output: No space left on device"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const RunResult output = run("Echo", "{\"n\":1}\n{\"n\":2}\n", {}, {.out = row.output});
    EXPECT_EQ(output.exitStatus(), 1);
    EXPECT_NE(output.standardError.find(row.message), std::string::npos) << output.standardError;
    std::filesystem::remove_all(dir.path() / "Echo.appex");
  }
}

// A termination signal while artwork is being written, or after some was
// delivered: the host dies of that signal, and of its files only those of
// delivered lines are left.
TEST_F(ExtensionHostTest, ATerminationSignalLeavesOnlyTheFilesOfDeliveredLines) {
  struct Row {
    int signal;
    std::chrono::milliseconds after;
    std::size_t delivered;
  };
  static constexpr Row kRows[] = {
      {SIGTERM, 100ms, 0},
      {SIGINT, 250ms, 0},
      {SIGHUP, 150ms, 0},
      {SIGTERM, 1200ms, 2},
  };
  const auto executable = install("SlowArtwork");
  for (const Row& row : kRows) {
    SCOPED_TRACE(::testing::Message() << row.signal << " after " << row.after.count() << " ms");
    ChildProcess child = ChildProcess::spawn(
        {executable.string()}, {.input = "{\"writes\":20}\n{\"writes\":20}\n{\"writes\":500}\n",
                                .out = Stream::capture(),
                                .err = Stream::capture(),
                                .searchPath = false});
    ASSERT_TRUE(child.started()) << child.failure();
    child.wait(row.after);
    child.signal(row.signal);
    const RunResult output = child.finish(20s - row.after);
    EXPECT_EQ(output.exitStatus(), 128 + row.signal);
    const auto lines = parsedLines(output);
    ASSERT_EQ(lines.size(), row.delivered);
    std::set<std::string> named;
    for (const json& line : lines) {
      for (const json& attachment : line["attachments"]) {
        named.insert(std::filesystem::path(attachment["file"].get<std::string>()).filename());
      }
    }
    EXPECT_EQ(named.size(), row.delivered);
    EXPECT_EQ(
        std::filesystem::exists(store) ? tavro::testing::entriesOf(store) : std::set<std::string>{},
        named);
    for (const auto& name : named) std::filesystem::remove(store / name);
  }
}

// Whether a thread of `pid` waits in write(2) on its standard output.
bool writingToStandardOutput(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream syscall(it->path() / "syscall");
    std::string number, fd;
    if (syscall >> number >> fd && number == std::to_string(SYS_write) && fd == "0x1") return true;
  }
  return false;
}

// A reader that stops reading holds a line half written; a termination signal
// then ends the host a second later with that line cut, never with a line whose
// file is gone: the stream is whole lines, then the start of one without its line
// feed, and every file either names is there.
TEST_F(ExtensionHostTest, ATerminationWhileTheReaderHasStoppedKeepsTheFileOfTheCutLine) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // 16 pages, of which each line takes three: the sixth line is the one cut.
  ASSERT_EQ(::fcntl(pipeFds[1], F_SETPIPE_SZ, 65536), 65536);
  // Lines of about 10 KB: more than the pipe's atomic size, so that one is cut.
  std::string input;
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i)
    input += json{{"writes", 1}, {"pad", std::string(10'000, 'p')}}.dump() + "\n";
  ChildProcess child =
      ChildProcess::spawn({install("SlowArtwork").string()}, {.input = input,
                                                              .out = Stream::descriptor(pipeFds[1]),
                                                              .err = Stream::capture(),
                                                              .searchPath = false});
  ::close(pipeFds[1]);
  ASSERT_TRUE(child.started()) << child.failure();
  bool blocked = false;
  for (int i = 0; i < 1000 && !blocked; ++i) {
    child.wait(10ms);
    blocked = writingToStandardOutput(child.pid());
  }
  ASSERT_TRUE(blocked) << "the host never blocked on its output";
  child.signal(SIGTERM);
  const RunResult output = child.finish(20s);
  EXPECT_EQ(output.exitStatus(), 128 + SIGTERM) << output.standardError;

  std::string stream;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    stream.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  const std::size_t lastLineFeed = stream.rfind('\n');
  ASSERT_NE(lastLineFeed, std::string::npos);
  const std::string cut = stream.substr(lastLineFeed + 1);
  ASSERT_FALSE(cut.empty()) << "no line was cut: the test shows nothing";
  std::set<std::string> named;
  std::istringstream whole(stream.substr(0, lastLineFeed + 1));
  for (std::string line; std::getline(whole, line);) {
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    for (const json& attachment : parsed["attachments"])
      named.insert(std::filesystem::path(attachment["file"].get<std::string>()).filename());
  }
  EXPECT_LT(named.size(), static_cast<std::size_t>(kRequests));
  // The artwork of the cut line is named after its request.
  const std::string prefix = "{\"identifier\":\"";
  ASSERT_EQ(cut.rfind(prefix, 0), 0u) << cut.substr(0, 80);
  named.insert(cut.substr(prefix.size(), 36) + ".png");
  EXPECT_EQ(storeEntries(), named) << "the files of the lines, and only those";
}

TEST_F(ExtensionHostTest, ShowsEachRequestOnceEvenWhenItsHandlerIsCalledAgain) {
  const RunResult output = run("Twice", "{\"n\":1}\n");
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(parsedLines(output).size(), 1u);
  EXPECT_NE(output.standardError.find("content handler called after the request was delivered"),
            std::string::npos)
      << output.standardError;
}

// A store the host cannot trust (reached through a link, or another user's):
// notifications go without artwork, with one line on standard error, and the
// folder the link points to is left exactly as it was.
TEST_F(ExtensionHostTest, AStoreItCannotTrustGivesNoArtworkAndTouchesNothing) {
  struct Row {
    const char* what;
    const char* link;  // below the cache home; none: the store belongs to another user
  };
  static constexpr Row kRows[] = {
      {"a link at the store", "com.tavro.Tavro.NotificationService/Attachments"},
      {"a link at the owner's folder", "com.tavro.Tavro.NotificationService"},
      {"a store of another user", nullptr},
  };
  const auto executable = install("SlowArtwork");
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    if (row.link == nullptr && ::geteuid() != 0) continue;  // chown needs root
    std::filesystem::remove_all(cacheHome.path() / "com.tavro.Tavro.NotificationService");
    tavro::testing::TempDir elsewhere{"tavro-host-elsewhere"};
    const std::set<std::string> victims = {"month-old.pdf", "today.txt", "large.bin"};
    for (const auto& name : victims) tavro::testing::writeFile(elsewhere.path() / name, "mine");
    std::filesystem::last_write_time(elsewhere.path() / "month-old.pdf",
                                     now - std::chrono::hours(24 * 30));
    std::filesystem::resize_file(elsewhere.path() / "large.bin", 300 * 1024 * 1024);
    if (row.link != nullptr) {
      const auto link = cacheHome.path() / row.link;
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink(elsewhere.path(), link);
    } else {
      std::filesystem::create_directories(store);
      ASSERT_EQ(::chown(store.c_str(), tavro::testing::kUnprivilegedUid,
                        tavro::testing::kUnprivilegedGid),
                0);
    }
    const RunResult output = tavro::testing::run(
        executable, {}, "{\"writes\":1,\"n\":1}\n{\"aps\":{\"alert\":\"plain\"}}\n", 20s);
    EXPECT_EQ(output.exitStatus(), 0);
    const auto lines = parsedLines(output);
    ASSERT_EQ(lines.size(), 2u);
    for (const json& line : lines) EXPECT_EQ(line["attachments"], json::array());
    EXPECT_EQ(output.standardError.rfind("TavroNotificationService: no attachment store (", 0), 0u)
        << output.standardError;
    EXPECT_TRUE(output.standardError.ends_with("; notifications are delivered without artwork\n"))
        << output.standardError;
    EXPECT_EQ(std::count(output.standardError.begin(), output.standardError.end(), '\n'), 1);
    EXPECT_EQ(tavro::testing::entriesOf(elsewhere.path()), victims);
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(elsewhere.path() / "large.bin", error),
              300u * 1024 * 1024);
    if (row.link == nullptr) {
      EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});
    }
  }
}

// With many old files in the store, the first line goes out before any is
// removed: here another process holds the store's pruning, so none can be until
// it lets go; then they are, before the host ends.
TEST_F(ExtensionHostTest, TheFirstLineDoesNotWaitForThePrune) {
  std::filesystem::create_directories(store);
  std::filesystem::permissions(store, std::filesystem::perms::owner_all);
  std::set<std::string> old;
  for (int i = 0; i < 50; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%08X-0000-4000-8000-000000000000.png", i);
    tavro::testing::writeFile(store / name, "old artwork");
    std::filesystem::last_write_time(
        store / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    old.insert(name);
  }
  const int held = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ChildProcess child =
      ChildProcess::spawn({install("Echo").string()}, {.in = Stream::descriptor(in[0]),
                                                       .out = Stream::capture(),
                                                       .err = Stream::capture(),
                                                       .searchPath = false});
  ::close(in[0]);
  ASSERT_TRUE(child.started()) << child.failure();
  const std::string request = "{\"n\":1}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(child.waitForOutput("\n", 10s)) << child.describe();
  EXPECT_EQ(storeEntries(), old) << "the line waited for the prune";
  ::close(held);
  ::close(in[1]);
  const RunResult output = child.finish(20s);
  EXPECT_EQ(output.exitStatus(), 0) << output.standardError;
  EXPECT_EQ(output.stdoutLines.size(), 1u);
  EXPECT_EQ(storeEntries(), std::set<std::string>{}) << "the prune was never made";
}

TEST_F(ExtensionHostTest, RefusesToStartWithoutAKnownPrincipalClassOrWithBadArguments) {
  const RunResult unknown = run("NoSuchClass", "{\"n\":1}\n");
  EXPECT_EQ(unknown.exitStatus(), 1);
  EXPECT_TRUE(unknown.stdoutLines.empty());
  EXPECT_NE(unknown.standardError.find("unknown principal class NoSuchClass"), std::string::npos);

  // Without its bundle identifier the extension has no attachment store to serve from.
  const auto executable = install("Echo");
  tavro::testing::writeFile(executable.parent_path().parent_path() / "Info.plist",
                            "<plist version=\"1.0\"><dict><key>NSExtension</key><dict>"
                            "<key>NSExtensionPrincipalClass</key><string>Echo</string>"
                            "</dict></dict></plist>\n");
  const RunResult anonymous = tavro::testing::run(executable, {}, "{\"n\":1}\n", 20s);
  std::filesystem::remove_all(dir.path() / "Echo.appex");
  EXPECT_EQ(anonymous.exitStatus(), 1);
  EXPECT_TRUE(anonymous.stdoutLines.empty());
  EXPECT_NE(anonymous.standardError.find("names no CFBundleIdentifier"), std::string::npos)
      << anonymous.standardError;
  EXPECT_FALSE(std::filesystem::exists(cacheHome.path() / "com.tavro.Tavro.NotificationService"));

  // A NUL in either string names nothing, in XML and binary lists alike; libplist's
  // string getter would abort on it, and reads binary ASCII text only up to it
  // ("Echo").
  const auto infoPlist = [](const std::string& identifier, const std::string& principal) {
    return "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
           "</string><key>NSExtension</key><dict><key>NSExtensionPrincipalClass</key><string>" +
           principal + "</string></dict></dict></plist>\n";
  };
  const std::string classWithNul = infoPlist("com.tavro.Tavro.NotificationService", "Echo#Service");
  const struct {
    const char* name;
    std::string infoPlist;
    const char* complaint;
  } nulRows[] = {
      {"class, XML", tavro::testing::withNulInside(classWithNul, "o#S"),
       "names no NSExtension/NSExtensionPrincipalClass"},
      {"class, binary",
       tavro::testing::withNulInside(tavro::testing::binaryPlistOf(classWithNul), "o#S"),
       "names no NSExtension/NSExtensionPrincipalClass"},
      {"identifier, XML",
       tavro::testing::withNulInside(infoPlist("com.tavro.Tavro.Notification#Service", "Echo"),
                                     "n#S"),
       "names no CFBundleIdentifier"},
  };
  for (const auto& row : nulRows) {
    SCOPED_TRACE(row.name);
    const auto echo = install("Echo");
    tavro::testing::writeFile(echo.parent_path().parent_path() / "Info.plist", row.infoPlist);
    const RunResult refused = tavro::testing::run(echo, {}, "{\"n\":1}\n", 20s);
    std::filesystem::remove_all(dir.path() / "Echo.appex");
    EXPECT_EQ(refused.exitStatus(), 1);
    EXPECT_TRUE(refused.stdoutLines.empty());
    EXPECT_NE(refused.standardError.find(row.complaint), std::string::npos)
        << refused.standardError;
  }

  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--time-budget-ms"},
                                                                     {"--time-budget-ms", "-5"},
                                                                     {"--time-budget-ms", "1s"},
                                                                     {"--other"}}) {
    SCOPED_TRACE(arguments.back());
    const RunResult output = tavro::testing::run(install("Echo"), arguments, "{}\n", 20s);
    std::filesystem::remove_all(dir.path() / "Echo.appex");
    EXPECT_EQ(output.exitStatus(), 1);
    EXPECT_TRUE(output.stdoutLines.empty());
    EXPECT_NE(output.standardError.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform
