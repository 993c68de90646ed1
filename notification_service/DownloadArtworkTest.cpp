// The artwork download against a real HTTPS server on loopback, in process and
// through the extension executable as the bundle carries it.
#include "notification_service/DownloadArtwork.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/WorkerPool.h"
#include "platform/notifications/UNNotificationAttachment.h"
#include "platform/notifications/testing/DesktopNotice.h"
#include "platform/notifications/testing/ProcessRun.h"
#include "platform/url_session/URLError.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace std::chrono_literals;
using platform::URLError;
using tavro::testing::LoopbackHttpsServer;
using tavro::testing::ScriptedReply;
namespace fs = std::filesystem;

constexpr std::size_t kMaximum = 5 * 1024 * 1024;
constexpr const char* kArtworkIdentifier = "tavro.artwork";
const fs::path kExtension = TAVRO_NOTIFICATION_SERVICE;
// The download trusts the test server through the system's CA bundle, as it
// trusts any server: this process, and the extension it starts, run in a mount
// namespace where that bundle holds the test certificate.
const std::optional<std::string> kUntrusted = tavro::testing::trustProcessTestCertificate();

// Bytes that differ from position to position, so that a reordered or shifted
// body cannot pass for the real one.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  unsigned v = seed;
  for (auto& c : bytes) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 24);
  }
  return bytes;
}

struct Outcome {
  std::shared_ptr<platform::UNNotificationAttachment> attachment;
  std::optional<platform::Error> error;
  std::chrono::steady_clock::duration elapsed{};
};

asio::awaitable<Outcome> attempt(platform::URLSessionConfiguration configuration,
                                 platform::URL from, platform::UTType type) {
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  try {
    outcome.attachment = co_await artwork::downloadArtwork(std::move(configuration),
                                                           std::move(from), std::move(type));
  } catch (const platform::ErrorException& e) {
    outcome.error = e.error();
  }
  outcome.elapsed = std::chrono::steady_clock::now() - started;
  co_return outcome;
}

// Runs the download on the shared worker pool, where the extension runs it.
std::future<Outcome> startDownload(platform::URLSessionConfiguration configuration,
                                   const std::string& url, const platform::UTType& type) {
  auto from = platform::URL::fromString(url);
  EXPECT_TRUE(from) << url;
  return asio::co_spawn(platform::sharedWorkerPool(),
                        attempt(std::move(configuration), *from, type), asio::use_future);
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

class DownloadArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kUntrusted) GTEST_SKIP() << *kUntrusted;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // The extension's own configuration.
  platform::URLSessionConfiguration realLimits() const {
    return artwork::artworkSessionConfiguration();
  }
  platform::URLSessionConfiguration shortLimits() const {
    auto configuration = realLimits();
    configuration.timeoutIntervalForRequest = kShortIdle;
    configuration.timeoutIntervalForResource = kShortTotal;
    return configuration;
  }

  // The attachment refers to a file in the temporary directory named by a UUID and
  // the type's extension, holding exactly `bytes`; it is the only file there.
  void expectArtwork(const Outcome& outcome, const std::string& bytes,
                     const std::string& extension) {
    ASSERT_FALSE(outcome.error) << outcome.error->domain << " " << outcome.error->code << " "
                                << outcome.error->description;
    ASSERT_TRUE(outcome.attachment);
    EXPECT_EQ(outcome.attachment->identifier(), kArtworkIdentifier);
    const fs::path file = outcome.attachment->url().path();
    EXPECT_EQ(file.parent_path(), tmp.path());
    EXPECT_EQ(file.extension(), "." + extension);
    EXPECT_EQ(file.stem().string().size(), 36u);  // a UUID's text
    EXPECT_TRUE(tavro::testing::readFile(file) == bytes) << "the file does not hold the body";
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{file});
  }

  void expectFailure(const Outcome& outcome, std::string_view domain, long code) {
    ASSERT_TRUE(outcome.error) << "succeeded with " << outcome.attachment->url().path();
    EXPECT_EQ(outcome.error->domain, domain);
    EXPECT_EQ(outcome.error->code, code) << outcome.error->description;
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{}) << "a file was left behind";
  }

  static constexpr auto kShortIdle = 1000ms;
  static constexpr auto kShortTotal = 3000ms;

  tavro::testing::TempDir tmp{"tavro-artwork"};
  LoopbackHttpsServer server;
};

ScriptedReply withLength(ScriptedReply reply, ScriptedReply::Length length,
                         std::uint64_t declared = 0) {
  reply.length = length;
  reply.declaredLength = declared;
  return reply;
}

TEST_F(DownloadArtworkTest, ServerBehavioursAndOutcomes) {
  const std::string small = pattern(20000);
  const std::string atMaximum = pattern(kMaximum, 2);
  const std::string beyondMaximum = pattern(kMaximum + 1, 3);
  const auto jpeg = platform::UTType::jpeg();
  const auto png = platform::UTType::png();
  const auto gif = platform::UTType::gif();
  const auto webp = *platform::UTType::typeWithIdentifier("org.webmproject.webp");

  auto status = [&](int code) {
    ScriptedReply reply = tavro::testing::okReply("image/png", small);
    reply.status = code;
    reply.reason = "Status";
    return reply;
  };
  ScriptedReply silentHead = tavro::testing::okReply("image/png", small);
  silentHead.delayBeforeHead = 3 * kShortIdle;
  ScriptedReply silentBody = tavro::testing::okReply("image/png", small);
  silentBody.stallAfterBodyBytes = 1000;
  silentBody.stall = 3 * kShortIdle;
  // Never silent for as long as the idle limit, yet longer in all than the total one.
  ScriptedReply drip = tavro::testing::okReply("image/png", small);
  drip.dripBytes = 1;
  drip.dripInterval = kShortIdle * 3 / 4;
  ScriptedReply noType;
  noType.body = std::make_shared<const std::string>(small);

  // A certificate in no bundle.
  LoopbackHttpsServer stranger(tavro::testing::makeTestCertificate());
  stranger.route("/a.png", tavro::testing::okReply("image/png", small));
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(tavro::testing::unusedLoopbackPort()) + "/a.png";

  struct Row {
    std::string name;
    ScriptedReply reply;
    platform::UTType expectedType;
    // Success: the bytes the file must hold and its extension; failure: the error.
    std::optional<std::string> artwork;
    std::string extension;
    std::string_view domain = platform::kURLErrorDomain;
    long code = 0;
    std::string url;  // when not the server's path named after the row
  };
  auto ok = [](std::string name, ScriptedReply reply, platform::UTType type, std::string artwork,
               std::string extension) {
    return Row{std::move(name),
               std::move(reply),
               std::move(type),
               std::move(artwork),
               std::move(extension),
               platform::kURLErrorDomain,
               0,
               ""};
  };
  auto failing = [](std::string name, ScriptedReply reply, platform::UTType type, long code,
                    std::string_view domain = platform::kURLErrorDomain, std::string url = "") {
    return Row{std::move(name), std::move(reply), std::move(type), std::nullopt, "", domain, code,
               std::move(url)};
  };
  const long undecodable = URLError::cannotDecodeContentData;
  const std::vector<Row> rows = {
      ok("jpeg", tavro::testing::okReply("image/jpeg", small), jpeg, small, "jpeg"),
      ok("png", tavro::testing::okReply("image/png", small), png, small, "png"),
      ok("gif", tavro::testing::okReply("image/gif", small), gif, small, "gif"),
      ok("advertised-at-maximum", tavro::testing::okReply("image/png", atMaximum), png, atMaximum,
         "png"),
      failing("advertised-beyond-maximum", tavro::testing::okReply("image/png", beyondMaximum), png,
              undecodable),
      ok("unadvertised-at-maximum",
         withLength(tavro::testing::okReply("image/png", atMaximum), ScriptedReply::Length::absent),
         png, atMaximum, "png"),
      failing("unadvertised-beyond-maximum",
              withLength(tavro::testing::okReply("image/png", beyondMaximum),
                         ScriptedReply::Length::absent),
              png, URLError::dataLengthExceedsMaximum),
      // HTTP/1.1 framing ends the body at the advertised length; what follows is
      // never read as artwork.
      ok("advertised-shorter-than-body",
         withLength(tavro::testing::okReply("image/png", beyondMaximum),
                    ScriptedReply::Length::declared, 1000),
         png, beyondMaximum.substr(0, 1000), "png"),
      failing("status-201", status(201), png, undecodable),
      failing("status-204", status(204), png, undecodable),
      failing("status-206", status(206), png, undecodable),
      failing("status-301-without-location", status(301), png, undecodable),
      failing("status-404", status(404), png, undecodable),
      failing("status-500", status(500), png, undecodable),
      ok("redirect-to-https", tavro::testing::redirectReply(302, server.url("/png")), png, small,
         "png"),
      failing("redirect-to-http", tavro::testing::redirectReply(302, server.plainHttpUrl("/png")),
              png, URLError::unsupportedURL),
      failing("no-mime-type", noType, png, undecodable),
      ok("mime-type-with-parameters-in-upper-case",
         tavro::testing::okReply("IMAGE/PNG; charset=binary", small), png, small, "png"),
      failing("mime-type-contradicts-announced-type", tavro::testing::okReply("image/png", small),
              jpeg, undecodable),
      failing("announced-type-not-accepted", tavro::testing::okReply("image/webp", small), webp,
              undecodable),
      // Written, then refused by the attachment, then removed.
      failing("empty-body", tavro::testing::okReply("image/png", ""), png,
              static_cast<long>(platform::UNErrorCode::attachmentInvalidFileSize),
              platform::kUNErrorDomain),
      failing("silent-before-head", silentHead, png, URLError::timedOut),
      failing("silent-mid-body", silentBody, png, URLError::timedOut),
      failing("dripping-until-total-limit", drip, png, URLError::timedOut),
      failing("untrusted-certificate", {}, png, URLError::serverCertificateUntrusted,
              platform::kURLErrorDomain, stranger.url("/a.png")),
      failing("connection-refused", {}, png, URLError::cannotConnectToHost,
              platform::kURLErrorDomain, refused),
  };
  for (const Row& row : rows) server.route("/" + row.name, row.reply);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string url = row.url.empty() ? server.url("/" + row.name) : row.url;
    const Outcome outcome = startDownload(shortLimits(), url, row.expectedType).get();
    if (row.artwork) {
      expectArtwork(outcome, *row.artwork, row.extension);
    } else {
      expectFailure(outcome, row.domain, row.code);
    }
    if (row.name == "silent-before-head" || row.name == "silent-mid-body") {
      EXPECT_GE(outcome.elapsed, kShortIdle);
      EXPECT_LT(outcome.elapsed, kShortIdle + 1s);
    }
    if (row.name == "dripping-until-total-limit") {
      EXPECT_GE(outcome.elapsed, kShortTotal);
      EXPECT_LT(outcome.elapsed, kShortTotal + 1s);
    }
    for (const auto& file : filesIn(tmp.path())) fs::remove(file);
  }
}

TEST_F(DownloadArtworkTest, EightSecondsOfSilenceEndTheDownload) {
  ScriptedReply silent = tavro::testing::okReply("image/png", pattern(100));
  silent.stallAfterBodyBytes = 10;
  silent.stall = 20s;
  server.route("/silent", silent);
  const Outcome outcome =
      startDownload(realLimits(), server.url("/silent"), platform::UTType::png()).get();
  expectFailure(outcome, platform::kURLErrorDomain, URLError::timedOut);
  EXPECT_GE(outcome.elapsed, 8s);
  EXPECT_LT(outcome.elapsed, 9s);
}

TEST_F(DownloadArtworkTest, TwelveSecondsInAllEndTheDownloadThatNeverFallsSilent) {
  ScriptedReply drip = tavro::testing::okReply("image/png", pattern(100));
  drip.dripBytes = 1;
  drip.dripInterval = 7s;
  // The redirection counts towards the whole exchange too.
  server.route("/drip", drip);
  server.route("/moved", tavro::testing::redirectReply(302, server.url("/drip")));
  const Outcome outcome =
      startDownload(realLimits(), server.url("/moved"), platform::UTType::png()).get();
  expectFailure(outcome, platform::kURLErrorDomain, URLError::timedOut);
  EXPECT_GE(outcome.elapsed, 12s);
  EXPECT_LT(outcome.elapsed, 13s);
}

TEST_F(DownloadArtworkTest, TwoDownloadsAtOnceGetTwoFiles) {
  const std::string bytes = pattern(300000);
  server.route("/a.gif", tavro::testing::okReply("image/gif", bytes));
  auto first = startDownload(shortLimits(), server.url("/a.gif"), platform::UTType::gif());
  auto second = startDownload(shortLimits(), server.url("/a.gif"), platform::UTType::gif());
  const Outcome a = first.get();
  const Outcome b = second.get();
  ASSERT_TRUE(a.attachment && b.attachment);
  EXPECT_EQ(a.attachment->identifier(), kArtworkIdentifier);
  EXPECT_EQ(b.attachment->identifier(), kArtworkIdentifier);
  EXPECT_NE(a.attachment->url().path(), b.attachment->url().path());
  EXPECT_TRUE(tavro::testing::readFile(a.attachment->url().path()) == bytes);
  EXPECT_TRUE(tavro::testing::readFile(b.attachment->url().path()) == bytes);
  EXPECT_EQ(filesIn(tmp.path()).size(), 2u);
}

// The extension executable as the bundle carries it, started in this process's
// mount namespace, where the system's CA bundle holds this test's certificate:
// the production code trusts the loopback server without any seam.
class DownloadArtworkHostTest : public DownloadArtworkTest {
 protected:
  void SetUp() override {
    DownloadArtworkTest::SetUp();
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    DownloadArtworkTest::TearDown();
  }

  tavro::testing::ProcessOutput runExtension(const nlohmann::json& payload) {
    return tavro::testing::runProcess(kExtension, {}, payload.dump() + "\n", 60s);
  }

  static nlohmann::json payloadFor(const std::string& body, const std::string& url) {
    return {{"aps", {{"alert", body}}},
            {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}};
  }

  tavro::testing::TempDir dataHome{"tavro-data"};
};

TEST_F(DownloadArtworkHostTest,
       DeliversTheArtworkFromTheStoreAndLeavesNothingInTheTemporaryDirectory) {
  const std::string bytes = pattern(400000, 7);
  server.route("/art.png", tavro::testing::okReply("image/png", bytes));
  const auto output = runExtension(payloadFor("with art", server.url("/art.png")));
  EXPECT_EQ(output.exitStatus, 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  ASSERT_EQ(output.stdoutLines.size(), 1u);
  const auto line = nlohmann::json::parse(output.stdoutLines[0].text);
  EXPECT_EQ(line["body"], "with art");
  ASSERT_EQ(line["attachments"].size(), 1u);
  const auto& attachment = line["attachments"][0];
  EXPECT_EQ(attachment["identifier"], kArtworkIdentifier);
  EXPECT_EQ(attachment["type"], "public.png");
  const fs::path file = attachment["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(),
            dataHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments");
  EXPECT_TRUE(tavro::testing::readFile(file) == bytes);
  EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
}

TEST_F(DownloadArtworkHostTest, AFailedDownloadIsDeliveredOnceWithoutArtworkAndInTime) {
  server.route("/missing.png", [] {
    ScriptedReply reply = tavro::testing::okReply("text/html", "<h1>gone</h1>");
    reply.status = 404;
    return reply;
  }());
  const auto output = runExtension(payloadFor("without art", server.url("/missing.png")));
  EXPECT_EQ(output.exitStatus, 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  ASSERT_EQ(output.stdoutLines.size(), 1u);
  EXPECT_LT(output.stdoutLines[0].at, 3s);
  const auto line = nlohmann::json::parse(output.stdoutLines[0].text);
  EXPECT_EQ(line["body"], "without art");
  EXPECT_EQ(line["attachments"], nlohmann::json::array());
  EXPECT_EQ(line["userInfo"]["tavro"], nlohmann::json::object());
  EXPECT_EQ(server.requestCount("/missing.png"), 1u);
  EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
}

}  // namespace
