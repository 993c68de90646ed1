// The extension as the bundle carries it, fed JSON lines on standard input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notification_service/testing/DesktopNotice.h"
#include "notification_service/testing/SilentListener.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavro::testing::run;
using tavro::testing::RunResult;

const std::filesystem::path kExtension = TAVRO_NOTIFICATION_SERVICE;

std::vector<json> parsedLines(const RunResult& output) {
  std::vector<json> lines;
  for (const auto& line : output.stdoutLines) {
    lines.push_back(json::parse(line.text, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line.text;
  }
  return lines;
}

const json* lineWithBody(const std::vector<json>& lines, const std::string& body) {
  for (const json& line : lines) {
    if (line["body"] == body) return &line;
  }
  return nullptr;
}

TEST(TavroNotificationServiceTest, DeliversPayloadsWithoutDownloadableArtworkAtOnceAndReduced) {
  const json withoutSection = {{"aps", {{"alert", {{"title", "T"}, {"body", "one"}}}}}, {"k", 1}};
  const json stringSection = {{"aps", {{"alert", "two"}}}, {"tavro", "x"}};
  const json httpArtwork = {{"aps", {{"alert", "three"}, {"badge", 2}}},
                            {"tavro",
                             {{"artworkUrl", "http://cdn.example.com/a.png"},
                              {"artworkType", "public.png"},
                              {"campaign", "c"}}}};
  const std::string input =
      withoutSection.dump() + "\n" + stringSection.dump() + "\n" + httpArtwork.dump() + "\n";
  // With the platform's own budget: everything must go out long before it ends.
  const RunResult output = run(kExtension, {}, input, 20s);
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  EXPECT_LT(output.elapsed, 10s);
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 3u);

  const json* one = lineWithBody(lines, "one");
  const json* two = lineWithBody(lines, "two");
  const json* three = lineWithBody(lines, "three");
  ASSERT_TRUE(one && two && three);
  EXPECT_EQ((*one)["title"], "T");
  EXPECT_EQ((*one)["userInfo"],
            json({{"aps", withoutSection["aps"]}, {"k", 1}, {"tavro", json::object()}}));
  EXPECT_EQ((*two)["userInfo"], json({{"aps", stringSection["aps"]}, {"tavro", json::object()}}));
  EXPECT_EQ((*three)["badge"], 2);
  EXPECT_EQ((*three)["userInfo"],
            json({{"aps", httpArtwork["aps"]}, {"tavro", {{"campaign", "c"}}}}));
  for (const json& line : lines) EXPECT_EQ(line["attachments"], json::array());
}

TEST(TavroNotificationServiceTest, ReportsAMalformedLineAndServesTheNext) {
  const RunResult output =
      run(kExtension, {}, "{\"aps\":{\"alert\":\"a\"}\n{\"aps\":{\"alert\":\"b\"}}\n", 20s);
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError),
            "TavroNotificationService: line 1: not a notification request (a JSON object): "
            "{\"aps\":{\"alert\":\"a\"}\n");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"], "b");
}

// The artwork URL points at a port that accepts and never answers. A download that
// waits for it is cut short by the budget; one that fails at once delivers at once.
// Either way the reduced content goes out without artwork within the budget.
TEST(TavroNotificationServiceTest, DeliversWithoutArtworkWhenTheBudgetRunsOut) {
  tavro::testing::SilentListener listener;
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/art.png";
  const json payload = {
      {"aps", {{"alert", "art"}}},
      {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}, {"keep", true}}}};
  const RunResult output = run(kExtension, {"--time-budget-ms", "500"}, payload.dump() + "\n", 60s);
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["userInfo"], json({{"aps", payload["aps"]}, {"tavro", {{"keep", true}}}}));
  EXPECT_EQ(lines[0]["attachments"], json::array());
  EXPECT_LT(output.stdoutLines[0].at, 5s);
}

// Requests that arrive together each get an object of their own: a later one never
// overwrites an earlier one still waiting for its artwork, which goes out reduced,
// once, when its budget ends.
TEST(TavroNotificationServiceTest, ALaterRequestLeavesAPendingOneToItsOwnObject) {
  tavro::testing::SilentListener listener;
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/art.png";
  const json first = {{"aps", {{"alert", "first"}}},
                      {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}};
  const json second = {{"aps", {{"alert", "second"}}}};
  const RunResult output =
      run(kExtension, {"--time-budget-ms", "500"}, first.dump() + "\n" + second.dump() + "\n", 60s);
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  const auto lines = parsedLines(output);
  ASSERT_EQ(lines.size(), 2u);
  const json* firstLine = lineWithBody(lines, "first");
  const json* secondLine = lineWithBody(lines, "second");
  ASSERT_TRUE(firstLine && secondLine);
  EXPECT_EQ((*secondLine)["userInfo"], json({{"aps", second["aps"]}, {"tavro", json::object()}}));
  EXPECT_EQ((*firstLine)["userInfo"], json({{"aps", first["aps"]}, {"tavro", json::object()}}));
}

}  // namespace
