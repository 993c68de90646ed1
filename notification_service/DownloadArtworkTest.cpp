// The artwork download against a real HTTPS server on loopback, in process and
// through the extension executable as the bundle carries it.
#include "notification_service/DownloadArtwork.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "notification_service/testing/DesktopNotice.h"
#include "platform/async/WorkerPool.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/UNNotificationAttachment.h"
#include "platform/url_session/URLError.h"
#include "tests/fixtures/ChildProcess.h"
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
    ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1);
    // What the host opens, named after the extension's Info.plist.
    ASSERT_TRUE(platform::openAttachmentStore("com.tavro.Tavro.NotificationService").ok());
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
  }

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

  // The attachment refers to a file written once where it lives, in the store,
  // named by a UUID and the type's extension, holding exactly `bytes`, readable by
  // the user alone; it is the only file there, and the temporary directory is empty.
  void expectArtwork(const Outcome& outcome, const std::string& bytes,
                     const std::string& extension) {
    ASSERT_FALSE(outcome.error) << outcome.error->domain << " " << outcome.error->code << " "
                                << outcome.error->description;
    ASSERT_TRUE(outcome.attachment);
    EXPECT_EQ(outcome.attachment->identifier(), kArtworkIdentifier);
    const fs::path file = outcome.attachment->url().path();
    EXPECT_EQ(file.parent_path(), store);
    EXPECT_EQ(file.extension(), "." + extension);
    EXPECT_EQ(file.stem().string().size(), 36u);  // a UUID's text
    EXPECT_TRUE(tavro::testing::readFile(file) == bytes) << "the file does not hold the body";
    EXPECT_EQ(tavro::testing::modeOf(file), 0600u);
    EXPECT_EQ(filesIn(store), std::vector<fs::path>{file});
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
  }

  void expectFailure(const Outcome& outcome, std::string_view domain, long code) {
    ASSERT_TRUE(outcome.error) << "succeeded with " << outcome.attachment->url().path();
    EXPECT_EQ(outcome.error->domain, domain);
    EXPECT_EQ(outcome.error->code, code) << outcome.error->description;
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{}) << "a file was left behind";
    EXPECT_EQ(storeFiles(), std::vector<fs::path>{}) << "a file was left behind";
  }

  std::vector<fs::path> storeFiles() const {
    return fs::exists(store) ? filesIn(store) : std::vector<fs::path>{};
  }

  // A process's first download also loads the CA bundle and makes the first TLS
  // handshake, which a sanitizer build on a busy machine can stretch past a second.
  // Tests that time a download or give it short limits make one first, and leave
  // what it took out of their bounds.
  std::chrono::milliseconds warmUp() {
    server.route("/warm-up.png", tavro::testing::okReply("image/png", pattern(1000, 9)));
    const Outcome outcome =
        startDownload(realLimits(), server.url("/warm-up.png"), platform::UTType::png()).get();
    EXPECT_TRUE(outcome.attachment) << "the warm-up download failed";
    for (const auto& file : storeFiles()) fs::remove(file);
    return std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed);
  }

  static constexpr auto kShortIdle = 1000ms;
  static constexpr auto kShortTotal = 3000ms;

  tavro::testing::TempDir tmp{"tavro-artwork"};
  tavro::testing::TempDir cacheHome{"tavro-cache"};
  fs::path store = cacheHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments";
  LoopbackHttpsServer server;
};

ScriptedReply withLength(ScriptedReply reply, ScriptedReply::Length length,
                         std::uint64_t declared = 0) {
  reply.length = length;
  reply.declaredLength = declared;
  return reply;
}

TEST_F(DownloadArtworkTest, ServerBehavioursAndOutcomes) {
  const auto slack = 1s + warmUp();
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
      EXPECT_LT(outcome.elapsed, kShortIdle + slack);
    }
    if (row.name == "dripping-until-total-limit") {
      EXPECT_GE(outcome.elapsed, kShortTotal);
      EXPECT_LT(outcome.elapsed, kShortTotal + slack);
    }
    for (const auto& file : storeFiles()) fs::remove(file);
  }
}

TEST_F(DownloadArtworkTest, EightSecondsOfSilenceEndTheDownload) {
  const auto slack = 1s + warmUp();
  ScriptedReply silent = tavro::testing::okReply("image/png", pattern(100));
  silent.stallAfterBodyBytes = 10;
  silent.stall = 20s;
  server.route("/silent", silent);
  const Outcome outcome =
      startDownload(realLimits(), server.url("/silent"), platform::UTType::png()).get();
  expectFailure(outcome, platform::kURLErrorDomain, URLError::timedOut);
  EXPECT_GE(outcome.elapsed, 8s);
  EXPECT_LT(outcome.elapsed, 8s + slack);
}

TEST_F(DownloadArtworkTest, TwelveSecondsInAllEndTheDownloadThatNeverFallsSilent) {
  const auto slack = 1s + warmUp();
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
  EXPECT_LT(outcome.elapsed, 12s + slack);
}

// The limits every download of the extension runs with. The timed tests above
// leave room for a slow first handshake under a sanitizer, room that would hide a
// second's drift; the URL session's own tests hold its timers to the values it is
// given within a second.
TEST(DownloadArtworkSessionTest, EightSecondsOfSilenceTwelveInAllNoCookies) {
  const platform::URLSessionConfiguration configuration = artwork::artworkSessionConfiguration();
  EXPECT_EQ(configuration.timeoutIntervalForRequest, 8s);
  EXPECT_EQ(configuration.timeoutIntervalForResource, 12s);
  EXPECT_FALSE(configuration.httpShouldSetCookies);
}

// The client refuses a redirection to http before it connects, so a final URL
// that is not https never arrives through it: the checks are given such heads directly.
TEST(DownloadArtworkResponseChecksTest, RefuseAFinalURLThatIsNotHttps) {
  const struct {
    const char* url;
    bool accepted;
  } rows[] = {
      {"https://127.0.0.1/art.png", true},
      {"http://127.0.0.1/art.png", false},   // what a redirection to http would give
      {"HTTPS://127.0.0.1/art.png", false},  // the scheme is compared as written
      {"file:///tmp/art.png", false},
      {"not a url", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    platform::HTTPURLResponse head;
    head.statusCode = 200;
    head.url = row.url;
    head.expectedContentLength = 100;
    head.mimeType = "image/png";
    if (row.accepted) {
      EXPECT_EQ(artwork::checkedArtworkExtension(head, platform::UTType::png()), "png");
      continue;
    }
    try {
      artwork::checkedArtworkExtension(head, platform::UTType::png());
      ADD_FAILURE() << "accepted";
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error(), URLError::error(URLError::cannotDecodeContentData));
    }
  }
}

TEST_F(DownloadArtworkTest, TwoDownloadsAtOnceGetTwoFiles) {
  const std::string bytes = pattern(300000);
  server.route("/a.gif", tavro::testing::okReply("image/gif", bytes));
  warmUp();
  auto first = startDownload(shortLimits(), server.url("/a.gif"), platform::UTType::gif());
  auto second = startDownload(shortLimits(), server.url("/a.gif"), platform::UTType::gif());
  const Outcome a = first.get();
  const Outcome b = second.get();
  ASSERT_TRUE(a.attachment) << a.error->domain << " " << a.error->code << " "
                            << a.error->description;
  ASSERT_TRUE(b.attachment) << b.error->domain << " " << b.error->code << " "
                            << b.error->description;
  EXPECT_EQ(a.attachment->identifier(), kArtworkIdentifier);
  EXPECT_EQ(b.attachment->identifier(), kArtworkIdentifier);
  EXPECT_NE(a.attachment->url().path(), b.attachment->url().path());
  EXPECT_TRUE(tavro::testing::readFile(a.attachment->url().path()) == bytes);
  EXPECT_TRUE(tavro::testing::readFile(b.attachment->url().path()) == bytes);
  EXPECT_EQ(filesIn(store).size(), 2u);
}

// The extension executable as the bundle carries it, started in this process's
// mount namespace, where the system's CA bundle holds this test's certificate:
// the production code trusts the loopback server without any seam.
class DownloadArtworkHostTest : public DownloadArtworkTest {
 protected:
  tavro::testing::RunResult runExtension(const nlohmann::json& payload) {
    return runExtension(payload.dump() + "\n", {});
  }
  tavro::testing::RunResult runExtension(const std::string& input,
                                         const std::vector<std::string>& arguments) {
    return tavro::testing::run(kExtension, arguments, input, 60s);
  }

  // The files that the delivered lines name; every one must exist.
  static std::set<fs::path> deliveredFiles(const tavro::testing::RunResult& output) {
    std::set<fs::path> files;
    for (const auto& text : output.stdoutLines) {
      const auto line = nlohmann::json::parse(text.text, nullptr, false);
      EXPECT_FALSE(line.is_discarded()) << text.text;
      if (line.is_discarded()) continue;
      for (const auto& attachment : line["attachments"]) {
        const fs::path file = attachment["file"].get<std::string>();
        EXPECT_TRUE(fs::exists(file)) << file;
        files.insert(file);
      }
    }
    return files;
  }

  // How long one quick delivery takes here, start-up included (far longer under a
  // sanitizer on a busy machine), for tests that must time their events around
  // the deliveries wherever they run.
  std::chrono::milliseconds timeOfOneDelivery() {
    server.route("/calibration.png", tavro::testing::okReply("image/png", pattern(30000, 4)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runExtension(payloadFor("calibration", server.url("/calibration.png"))).exitStatus(),
              0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    for (const auto& file : storeFiles()) fs::remove(file);
    return took;
  }

  static nlohmann::json payloadFor(const std::string& body, const std::string& url) {
    return {{"aps", {{"alert", body}}},
            {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}};
  }
};

TEST_F(DownloadArtworkHostTest, DeliversTheArtworkFromTheStoreAndLeavesNothingElse) {
  const std::string bytes = pattern(400000, 7);
  server.route("/art.png", tavro::testing::okReply("image/png", bytes));
  const auto output = runExtension(payloadFor("with art", server.url("/art.png")));
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  ASSERT_EQ(output.stdoutLines.size(), 1u);
  const auto line = nlohmann::json::parse(output.stdoutLines[0].text);
  EXPECT_EQ(line["body"], "with art");
  ASSERT_EQ(line["attachments"].size(), 1u);
  const auto& attachment = line["attachments"][0];
  EXPECT_EQ(attachment["identifier"], kArtworkIdentifier);
  EXPECT_EQ(attachment["type"], "public.png");
  const fs::path file = attachment["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), store);
  EXPECT_EQ(attachment["url"], "file://" + file.string());
  EXPECT_TRUE(tavro::testing::readFile(file) == bytes);
  EXPECT_EQ(filesIn(store), std::vector<fs::path>{file});
  EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
}

TEST_F(DownloadArtworkHostTest, AFailedDownloadIsDeliveredOnceWithoutArtworkAndInTime) {
  server.route("/missing.png", [] {
    ScriptedReply reply = tavro::testing::okReply("text/html", "<h1>gone</h1>");
    reply.status = 404;
    return reply;
  }());
  const auto output = runExtension(payloadFor("without art", server.url("/missing.png")));
  EXPECT_EQ(output.exitStatus(), 0);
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

// A store folder whose path is not UTF-8: the delivered line still goes out with
// its attachment, written as a percent-encoded file URL, and the host ends.
TEST_F(DownloadArtworkHostTest, DeliversArtworkWhosePathIsNotUTF8) {
  const fs::path strange = cacheHome.path() / "caf\xe9";
  ::setenv("XDG_CACHE_HOME", strange.c_str(), 1);
  ::setenv("XDG_DATA_HOME", strange.c_str(), 1);  // where the store once was
  const std::string bytes = pattern(1000, 9);
  server.route("/art.png", tavro::testing::okReply("image/png", bytes));
  const auto output = runExtension(payloadFor("strange home", server.url("/art.png")));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  ASSERT_EQ(output.stdoutLines.size(), 1u);
  const auto line = nlohmann::json::parse(output.stdoutLines[0].text);
  ASSERT_EQ(line["attachments"].size(), 1u);
  const auto& attachment = line["attachments"][0];
  EXPECT_EQ(attachment["file"], nullptr);
  const std::string url = attachment["url"];
  const std::string folder = "file://" + cacheHome.path().string() +
                             "/caf%E9/com.tavro.Tavro.NotificationService/Attachments/";
  ASSERT_EQ(url.rfind(folder, 0), 0u) << url;
  const auto file = platform::URL::fromString(url);
  ASSERT_TRUE(file);
  EXPECT_TRUE(tavro::testing::readFile(file->path()) == bytes);
}

// A termination signal at any moment of a burst of downloads leaves nothing
// behind but the files of notifications already delivered: no partial file, no
// finished one without its line, none in the temporary directory.
TEST_F(DownloadArtworkHostTest, ATerminationSignalMidDownloadLeavesNothingUndelivered) {
  server.route("/quick.png", tavro::testing::okReply("image/png", pattern(30000, 4)));
  // The signals fall before and after the first deliveries wherever the test runs.
  const auto oneDelivery = timeOfOneDelivery();
  const auto latestSignal = 2 * oneDelivery;

  // The slow ones outlast the latest signal, so that every run is cut short.
  ScriptedReply slow = tavro::testing::okReply("image/png", pattern(1024 * 1024, 5));
  slow.dripBytes = 16 * 1024;
  slow.dripInterval = (latestSignal + 1500ms) / 64;
  server.route("/slow.png", slow);
  std::string input;
  for (int i = 0; i < 16; ++i) {
    input +=
        payloadFor("n" + std::to_string(i), server.url(i % 2 ? "/slow.png" : "/quick.png")).dump() +
        "\n";
  }
  constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  constexpr int kRuns = 12;
  int deliveredSome = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int signal = kSignals[run % 3];
    SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(signal));
    using tavro::testing::Stream;
    const auto after = 30ms + latestSignal * run / (kRuns - 1);
    auto extension = tavro::testing::ChildProcess::spawn(
        {kExtension.string()},
        {.input = input, .out = Stream::capture(), .err = Stream::capture(), .searchPath = false});
    ASSERT_TRUE(extension.started()) << extension.failure();
    extension.wait(std::chrono::duration_cast<std::chrono::milliseconds>(after));
    extension.signal(signal);
    const auto output =
        extension.finish(60s - std::chrono::duration_cast<std::chrono::milliseconds>(after));
    EXPECT_EQ(output.exitStatus(), 128 + signal) << output.standardError;
    const std::set<fs::path> delivered = deliveredFiles(output);
    if (!delivered.empty()) ++deliveredSome;
    const std::vector<fs::path> left = storeFiles();
    EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()), delivered);
    for (const fs::path& file : left) EXPECT_EQ(tavro::testing::modeOf(file), 0600u) << file;
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
    for (const fs::path& file : left) fs::remove(file);
  }
  EXPECT_GT(deliveredSome, 0) << "no run was signalled after a delivery";
}

// Downloads that end right around the expiry, many times over: whichever comes
// first, each request is shown once, reduced (never the payload as it came, with
// its artwork keys), and the store keeps exactly the files of the lines.
TEST_F(DownloadArtworkHostTest, DownloadsEndingAtTheExpiryAreShownOnceAndReduced) {
  constexpr int kRequests = 60;
  // A budget that some downloads meet wherever the test runs.
  const auto budget = std::max<std::chrono::milliseconds>(2000ms, 2 * timeOfOneDelivery());
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    const std::string path = "/at-" + std::to_string(i) + ".png";
    ScriptedReply reply = tavro::testing::okReply("image/png", pattern(2000, i));
    // Spread from at once to well after the expiry, whatever the build's speed.
    reply.delayBeforeHead = budget * 13 / 10 * i / kRequests;
    server.route(path, reply);
    input += payloadFor("n" + std::to_string(i), server.url(path)).dump() + "\n";
  }
  const auto output = runExtension(input, {"--time-budget-ms", std::to_string(budget.count())});
  EXPECT_EQ(output.exitStatus(), 0);
  EXPECT_EQ(tavro::testing::withoutDesktopNotice(output.standardError), "");
  ASSERT_EQ(output.stdoutLines.size(), static_cast<std::size_t>(kRequests));
  std::set<std::string> bodies;
  int withArtwork = 0;
  for (const auto& text : output.stdoutLines) {
    const auto line = nlohmann::json::parse(text.text);
    bodies.insert(line["body"].get<std::string>());
    EXPECT_EQ(line["userInfo"]["tavro"], nlohmann::json::object()) << text.text;
    if (!line["attachments"].empty()) ++withArtwork;
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  const std::set<fs::path> delivered = deliveredFiles(output);
  const std::vector<fs::path> left = storeFiles();
  EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()), delivered);
  EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{});
  // Both sides of the window were reached.
  EXPECT_GT(withArtwork, 0);
  EXPECT_LT(withArtwork, kRequests);
}

}  // namespace
