#include "platform/notifications/ExtensionHost.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/fixtures/ChildProcess.h"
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
    EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{})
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

// Content the JSON writer refuses as it is still goes out, once, and the host
// ends: bad text replaced, a path that is not UTF-8 written as its file URL.
TEST_F(ExtensionHostTest, WritesContentThatIsNotUTF8) {
  const RunResult output = run("NotUTF8", "{\"n\":1}\n");
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(output.standardError, "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["title"], "bad \xEF\xBF\xBD\xEF\xBF\xBD title ");
  ASSERT_EQ(lines[0]["attachments"].size(), 1u);
  const json& attachment = lines[0]["attachments"][0];
  EXPECT_EQ(attachment["file"], nullptr);
  const std::string url = attachment["url"];
  EXPECT_EQ(url, "file://" + store.string() + "/art-%FF.png");
  EXPECT_EQ(tavro::testing::readFile(store / "art-\xff.png"), "\x89PNG artwork");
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

TEST_F(ExtensionHostTest, ShowsEachRequestOnceEvenWhenItsHandlerIsCalledAgain) {
  const RunResult output = run("Twice", "{\"n\":1}\n");
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(parsedLines(output).size(), 1u);
  EXPECT_NE(output.standardError.find("content handler called after the request was delivered"),
            std::string::npos)
      << output.standardError;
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
