#include "platform/url_session/URLSession.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url_session/testing/LoopbackConnectProxy.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using tavro::testing::LoopbackHttpsServer;
using tavro::testing::ScriptedReply;

// The session trusts the test server through the system's CA bundle, as it trusts
// any server: this process runs in a mount namespace where that bundle holds it.
const std::optional<std::string> kUntrusted = tavro::testing::trustProcessTestCertificate();

template <class T>
T runAwaitable(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

struct Fetched {
  HTTPURLResponse head;
  std::string body;
  std::optional<Error> error;  // of the head or of the body
};

// Fetches `url` completely, pausing `readerDelay` before each read.
asio::awaitable<Fetched> fetch(std::shared_ptr<URLSession> session, std::string url,
                               std::chrono::milliseconds readerDelay = 0ms) {
  Fetched out;
  try {
    auto exchange = co_await session->bytes(url);
    out.head = exchange.first;
    URLSessionAsyncBytes& bytes = exchange.second;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (readerDelay.count() > 0) {
        timer.expires_after(readerDelay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::string chunk = co_await bytes.next();
      if (chunk.empty()) break;
      out.body += chunk;
    }
  } catch (const ErrorException& e) {
    out.error = e.error();
  }
  co_return out;
}

// Fetches `url` completely, stopping once for `stop` after the first bytes.
asio::awaitable<Fetched> fetchWithOneStop(std::shared_ptr<URLSession> session, std::string url,
                                          std::chrono::milliseconds stop) {
  Fetched out;
  try {
    auto exchange = co_await session->bytes(url);
    out.head = exchange.first;
    URLSessionAsyncBytes& bytes = exchange.second;
    out.body = co_await bytes.next();
    asio::steady_timer timer(co_await asio::this_coro::executor, stop);
    co_await timer.async_wait(asio::use_awaitable);
    for (std::string chunk; !(chunk = co_await bytes.next()).empty();) out.body += chunk;
  } catch (const ErrorException& e) {
    out.error = e.error();
  }
  co_return out;
}

asio::awaitable<HTTPURLResponse> headOnly(std::shared_ptr<URLSession> session, std::string url) {
  auto exchange = co_await session->bytes(url);
  co_return exchange.first;
}

// The errors of the read that the invalidation interrupts and of a transfer
// asked for afterwards.
asio::awaitable<std::pair<std::optional<Error>, std::optional<Error>>> invalidateWhileReading(
    std::shared_ptr<URLSession> session, std::string url) {
  auto exchange = co_await session->bytes(url);
  URLSessionAsyncBytes& bytes = exchange.second;
  co_await bytes.next();  // the bytes before the stall
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  timer.async_wait([session](std::error_code) { session->invalidateAndCancel(); });
  std::pair<std::optional<Error>, std::optional<Error>> errors;
  try {
    co_await bytes.next();
  } catch (const ErrorException& e) {
    errors.first = e.error();
  }
  try {
    co_await session->bytes(url);
  } catch (const ErrorException& e) {
    errors.second = e.error();
  }
  co_return errors;
}

class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kUntrusted) GTEST_SKIP() << *kUntrusted;
  }

  static std::shared_ptr<URLSession> session(std::chrono::milliseconds idle = 8s,
                                             std::chrono::milliseconds total = 12s) {
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = idle;
    configuration.timeoutIntervalForResource = total;
    return URLSession::sessionWithConfiguration(configuration);
  }

  // A process's first transfer also loads the CA bundle and makes the first TLS
  // handshake, which a sanitizer build on a busy machine can stretch past a
  // second; tests with short limits make one first.
  void warmUp() {
    server.route("/warm-up", tavro::testing::okReply("image/png", "warm"));
    Fetched got = runAwaitable(fetch(session(), server.url("/warm-up")));
    ASSERT_FALSE(got.error) << "the warm-up transfer failed: " << got.error->description;
  }

  LoopbackHttpsServer server;
};

TEST_F(URLSessionTest, HeadOfTheFinalResponseArrivesBeforeAnyBodyByteIsRead) {
  // The body only follows after a long stall, so a head that waited for the
  // first body byte would not be here in time.
  ScriptedReply reply =
      tavro::testing::okReply("Image/PNG; charset=binary", std::string(1000, 'x'));
  reply.stallAfterBodyBytes = 0;
  reply.stall = 5s;
  server.route("/stalled", reply);
  server.route("/moved", tavro::testing::redirectReply(302, server.url("/stalled")));

  const auto started = std::chrono::steady_clock::now();
  HTTPURLResponse head = runAwaitable(headOnly(session(), server.url("/moved")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(head.statusCode, 200);
  EXPECT_EQ(head.url, server.url("/stalled"));
  EXPECT_EQ(head.expectedContentLength, 1000);
  EXPECT_EQ(head.mimeType, "image/png");
}

TEST_F(URLSessionTest, RedirectionsLeaveNothingOfTheirHeadsOnTheFinalOne) {
  ScriptedReply final;
  final.body = std::make_shared<const std::string>("plain");
  final.length = ScriptedReply::Length::absent;
  server.route("/final", final);
  ScriptedReply moved = tavro::testing::redirectReply(302, server.url("/final"));
  moved.headers.emplace_back("Content-Type", "text/html");
  server.route("/moved", moved);

  Fetched got = runAwaitable(fetch(session(), server.url("/moved")));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.head.statusCode, 200);
  EXPECT_EQ(got.head.mimeType, std::nullopt);
  EXPECT_EQ(got.head.expectedContentLength, -1);
  EXPECT_EQ(got.body, "plain");
}

TEST_F(URLSessionTest, SlowReaderGetsEveryByteInOrder) {
  std::string body(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  server.route("/big", tavro::testing::okReply("image/gif", body));

  // Reading slowly makes the network run ahead and pause many times.
  Fetched got = runAwaitable(fetch(session(), server.url("/big"), 2ms));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_TRUE(got.body == body);
}

// While the transfer is paused because its reader is behind, the server is not
// silent: a reader that stops for longer than the silence limit still gets it all.
TEST_F(URLSessionTest, AReaderThatStopsIsNoSilenceOfTheServer) {
  std::string body(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 253);
  server.route("/big", tavro::testing::okReply("image/gif", body));
  warmUp();
  // A silence limit that a loaded machine's scheduling never reaches by itself, and
  // a reader that stops for three times as long.
  Fetched got = runAwaitable(fetchWithOneStop(session(1s, 20s), server.url("/big"), 3s));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_TRUE(got.body == body);
}

TEST_F(URLSessionTest, AnEmptyBodyStillGivesItsHead) {
  ScriptedReply empty = tavro::testing::okReply("image/png", "");
  empty.status = 204;
  empty.reason = "No Content";
  server.route("/empty", empty);
  Fetched got = runAwaitable(fetch(session(), server.url("/empty")));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.head.statusCode, 204);
  EXPECT_EQ(got.body, "");
}

TEST_F(URLSessionTest, FailuresCarryTheirURLErrorCodes) {
  ScriptedReply lost = tavro::testing::okReply("image/png", std::string(10000, 'x'));
  lost.closeAfterBodyBytes = 100;
  server.route("/lost", lost);
  server.route("/to-http", tavro::testing::redirectReply(302, server.plainHttpUrl("/x")));
  server.route("/loop", tavro::testing::redirectReply(302, server.url("/loop")));
  // Its certificate is in no bundle.
  LoopbackHttpsServer stranger(tavro::testing::makeTestCertificate());
  stranger.route("/x", tavro::testing::okReply("image/png", "x"));
  // HTTP/2 alone: one refuses the session's offer of http/1.1 in the handshake, the
  // other answers its HTTP/1.1 request with HTTP/2.
  LoopbackHttpsServer http2Only(tavro::testing::ServerProtocols::http2Only);
  LoopbackHttpsServer http2WithoutAlpn(tavro::testing::ServerProtocols::http2OnlyWithoutAlpn);

  const struct {
    std::string url;
    long code;
    const char* says = "";  // in the description: what libcurl saw, not only its code
  } rows[] = {
      {server.url("/lost"), URLError::networkConnectionLost},
      {server.url("/to-http"), URLError::unsupportedURL},
      {server.url("/loop"), URLError::httpTooManyRedirects},
      {server.plainHttpUrl("/x"), URLError::unsupportedURL},
      {stranger.url("/x"), URLError::serverCertificateUntrusted},
      {http2Only.url("/x"), URLError::secureConnectionFailed, "no application protocol"},
      {http2WithoutAlpn.url("/x"), URLError::badServerResponse, "HTTP/0.9"},
      {"https://127.0.0.1:" + std::to_string(tavro::testing::unusedLoopbackPort()) + "/x",
       URLError::cannotConnectToHost},
      // Never sent, not even an empty user name.
      {"https://u:p@127.0.0.1:" + std::to_string(server.port()) + "/x", URLError::badURL},
      {"https://@127.0.0.1:" + std::to_string(server.port()) + "/x", URLError::badURL},
      // Read whole: what follows the NUL is not dropped.
      {server.url("/x") + std::string(1, '\0') + " not a url", URLError::badURL},
      {"https://127.0.0.1:99999/x", URLError::badURL},
      // An IP literal reaches libcurl in brackets, as a host it accepts.
      {"https://[::1]:" + std::to_string(tavro::testing::unusedLoopbackPort()) + "/x",
       URLError::cannotConnectToHost},
      {"/relative", URLError::badURL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Fetched got = runAwaitable(fetch(session(), row.url));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->domain, kURLErrorDomain);
    EXPECT_EQ(got.error->code, row.code) << got.error->description;
    EXPECT_NE(got.error->description.find(row.says), std::string::npos) << got.error->description;
  }
  EXPECT_EQ(server.requestCount("/loop"), 11u);  // the first request and ten redirections
}

// A body is whole only when its end is known: a Content-Length met, the last chunk,
// a TLS close_notify where the connection's end is the body's. Anything else fails
// (a connection lost), never a shorter body. A server that would speak HTTP/2 too
// is spoken to in HTTP/1.1, where the same holds.
TEST_F(URLSessionTest, ABodyIsWholeOnlyWhenItsEndIsKnown) {
  using Length = ScriptedReply::Length;
  using tavro::testing::ServerProtocols;
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(1000, 'p');
  constexpr std::size_t kCut = 30;
  struct Row {
    const char* name;
    ServerProtocols protocols;
    Length length;
    std::optional<std::size_t> closeAfter;  // dropped without close_notify
    long code;                              // 0: the whole body
    const char* transferCoding = nullptr;   // sent as Transfer-Encoding, the body as it is
  };
  const Row rows[] = {
      {"length met", ServerProtocols::http1_1, Length::matchesBody, {}, 0},
      {"length not met", ServerProtocols::http1_1, Length::matchesBody, kCut,
       URLError::networkConnectionLost},
      {"no length, close_notify after the body", ServerProtocols::http1_1, Length::absent, {}, 0},
      {"no length, cut without close_notify", ServerProtocols::http1_1, Length::absent, kCut,
       URLError::networkConnectionLost},
      {"no length, all of it but no close_notify", ServerProtocols::http1_1, Length::absent,
       png.size(), URLError::networkConnectionLost},
      {"chunked, to the last chunk", ServerProtocols::http1_1, Length::chunked, {}, 0},
      {"chunked, cut", ServerProtocols::http1_1, Length::chunked, kCut,
       URLError::networkConnectionLost},
      // Taken for chunked by its name, so libcurl must refuse it rather than read to the close.
      {"a coding that is not chunked but names it", ServerProtocols::http1_1, Length::absent,
       png.size(), URLError::cannotDecodeRawData, "notchunked"},
      {"h2 offered too, length met", ServerProtocols::http2AndHttp1_1, Length::matchesBody, {}, 0},
      {"h2 offered too, no length, close_notify after the body",
       ServerProtocols::http2AndHttp1_1,
       Length::absent,
       {},
       0},
      {"h2 offered too, no length, cut without close_notify", ServerProtocols::http2AndHttp1_1,
       Length::absent, kCut, URLError::networkConnectionLost},
      {"h2 offered too, chunked, to the last chunk",
       ServerProtocols::http2AndHttp1_1,
       Length::chunked,
       {},
       0},
      {"h2 offered too, chunked, cut", ServerProtocols::http2AndHttp1_1, Length::chunked, kCut,
       URLError::networkConnectionLost},
  };
  LoopbackHttpsServer http2AndHttp1_1(ServerProtocols::http2AndHttp1_1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackHttpsServer& where =
        row.protocols == ServerProtocols::http2AndHttp1_1 ? http2AndHttp1_1 : server;
    ScriptedReply reply = tavro::testing::okReply("image/png", png);
    reply.length = row.length;
    reply.closeAfterBodyBytes = row.closeAfter;
    if (row.transferCoding) reply.headers.emplace_back("Transfer-Encoding", row.transferCoding);
    where.route("/art", reply);
    const std::size_t before = where.requestCount("/art");
    Fetched got = runAwaitable(fetch(session(), where.url("/art")));
    // The server closes a connection that took h2 before reading its request.
    EXPECT_EQ(where.requestCount("/art"), before + 1) << "no HTTP/1.1 request arrived";
    EXPECT_TRUE(where.lastRequest("/art").starts_with("GET /art HTTP/1.1\r\n"));
    if (row.code == 0) {
      EXPECT_FALSE(got.error) << got.error->description;
      EXPECT_TRUE(got.body == png);
    } else if (!got.error) {
      ADD_FAILURE() << "a body of " << got.body.size() << " bytes taken as whole";
    } else {
      EXPECT_EQ(got.error->code, row.code) << got.error->description;
    }
  }
}

TEST_F(URLSessionTest, OnlyTheRedirectionStatusesAreFollowed) {
  server.route("/target", tavro::testing::okReply("image/png", "target"));
  const struct {
    int status;
    bool followed;
  } rows[] = {{301, true},  {302, true},  {303, true},  {307, true}, {308, true},
              {300, false}, {304, false}, {305, false}, {306, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string path = "/status-" + std::to_string(row.status);
    // A relative Location, resolved against the request's URL.
    server.route(path, tavro::testing::redirectReply(row.status, "/target"));
    const std::size_t before = server.requestCount("/target");
    Fetched got = runAwaitable(fetch(session(), server.url(path)));
    ASSERT_FALSE(got.error) << got.error->description;
    if (row.followed) {
      EXPECT_EQ(got.head.statusCode, 200);
      EXPECT_EQ(got.head.url, server.url("/target"));
      EXPECT_EQ(got.body, "target");
      EXPECT_EQ(server.requestCount("/target"), before + 1);
    } else {
      EXPECT_EQ(got.head.statusCode, row.status);
      EXPECT_EQ(got.head.url, server.url(path));
      EXPECT_EQ(server.requestCount("/target"), before) << "the Location was followed";
    }
  }
}

TEST_F(URLSessionTest, CookiesGoAlongARedirectionOnlyWhenAskedForAndNoFurther) {
  ScriptedReply setting = tavro::testing::redirectReply(302, "/landing");
  setting.headers.emplace_back("Set-Cookie", "seen=1; Path=/");
  server.route("/set", setting);
  server.route("/landing", tavro::testing::okReply("image/png", "x"));
  for (const bool setCookies : {true, false}) {
    SCOPED_TRACE(setCookies);
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.httpShouldSetCookies = setCookies;
    Fetched got = runAwaitable(
        fetch(URLSession::sessionWithConfiguration(configuration), server.url("/set")));
    ASSERT_FALSE(got.error) << got.error->description;
    EXPECT_EQ(server.lastRequest("/landing").find("Cookie: seen=1") != std::string::npos,
              setCookies);
  }
  // A later transfer, even of the same session, starts without cookies.
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeral());
  ASSERT_FALSE(runAwaitable(fetch(session, server.url("/set"))).error);
  ASSERT_FALSE(runAwaitable(fetch(session, server.url("/landing"))).error);
  EXPECT_EQ(server.lastRequest("/landing").find("Cookie:"), std::string::npos);
}

TEST_F(URLSessionTest, AdvertisedLengthsAsTheFinalHeadGivesThem) {
  const struct {
    const char* path;
    const char* contentLength;  // nullptr: none sent
    std::int64_t expected;
  } rows[] = {
      {"/none", nullptr, -1},
      {"/some", "3", 3},
      {"/largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      // Too large to represent: more than any limit, never unknown.
      {"/overflowing", "99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"/just-overflowing", "9223372036854775808", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    ScriptedReply reply = tavro::testing::okReply("image/png", "abc");
    reply.length = ScriptedReply::Length::absent;
    if (row.contentLength) reply.headers.emplace_back("Content-Length", row.contentLength);
    server.route(row.path, reply);
    HTTPURLResponse head = runAwaitable(headOnly(session(), server.url(row.path)));
    EXPECT_EQ(head.expectedContentLength, row.expected);
  }
}

// Limits shortened through the session's configuration: a head that arrives in
// pieces, each within the silence limit, is never silent for that long.
TEST_F(URLSessionTest, AnyByteReceivedEndsASilence) {
  ScriptedReply pieces = tavro::testing::okReply("image/png", "done");
  pieces.headers.emplace_back("X-Padding", std::string(300, 'p'));
  pieces.headPieces = 3;  // at 0, 1.2 and 2.4 s, each cut inside a line
  pieces.headPieceInterval = 1200ms;
  server.route("/pieces", pieces);
  warmUp();
  const auto started = std::chrono::steady_clock::now();
  // A limit below the pieces' span.
  Fetched got = runAwaitable(fetch(session(2s, 10s), server.url("/pieces")));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(got.body, "done");

  // And one more piece later than the limit is still cut.
  pieces.headPieces = 2;
  pieces.headPieceInterval = 3500ms;
  server.route("/late", pieces);
  got = runAwaitable(fetch(session(2s, 10s), server.url("/late")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, URLError::timedOut);
}

TEST_F(URLSessionTest, ProxiesFromTheEnvironmentAreHonoured) {
  server.route("/via", tavro::testing::okReply("image/png", "tunnelled"));
  tavro::testing::LoopbackConnectProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  Fetched viaProxy = runAwaitable(fetch(session(), server.url("/via")));
  ::setenv("no_proxy", "127.0.0.1", 1);
  Fetched direct = runAwaitable(fetch(session(), server.url("/via")));
  ::unsetenv("no_proxy");
  ::unsetenv("https_proxy");

  ASSERT_FALSE(viaProxy.error) << viaProxy.error->description;
  EXPECT_EQ(viaProxy.body, "tunnelled");
  ASSERT_FALSE(direct.error) << direct.error->description;
  EXPECT_EQ(direct.body, "tunnelled");
  // The first went through the tunnel (TLS end to end, the same trust), the second did not.
  EXPECT_EQ(proxy.tunnels(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(server.requestCount("/via"), 2u);
}

// What this process does when started by KeyLogIsNeverWritten below: one transfer.
TEST_F(URLSessionTest, OneTransferForTheKeyLogCheck) {
  server.route("/k", tavro::testing::okReply("image/png", "k"));
  Fetched got = runAwaitable(fetch(session(), server.url("/k")));
  ASSERT_FALSE(got.error) << got.error->description;
}

TEST_F(URLSessionTest, KeyLogIsNeverWritten) {
  // A process of its own, since libcurl reads the variable once, when it starts.
  tavro::testing::TempDir dir("tavro-keylog");
  const std::string keyLog = (dir.path() / "keys").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = tavro::testing::ChildProcess::spawn(
      {self, "--gtest_filter=URLSessionTest.OneTransferForTheKeyLogCheck"},
      {.environmentChanges = {{"SSLKEYLOGFILE", keyLog}},
       .in = tavro::testing::Stream::inherit(),
       .out = tavro::testing::Stream::inherit(),
       .err = tavro::testing::Stream::inherit(),
       .searchPath = false});
  ASSERT_TRUE(child.started()) << child.failure();
  const auto status = child.waitOrKill(120s);
  ASSERT_FALSE(child.timedOut()) << "the transfer did not end";
  ASSERT_TRUE(status.succeeded()) << "the transfer failed";
  EXPECT_FALSE(std::filesystem::exists(keyLog)) << "TLS secrets were written to " << keyLog;
}

TEST_F(URLSessionTest, SilenceAndLengthOfTheExchangeAreBoundedByOwnTimers) {
  ScriptedReply silentHead = tavro::testing::okReply("image/png", "x");
  silentHead.delayBeforeHead = 5s;
  server.route("/silent-head", silentHead);
  ScriptedReply silentBody = tavro::testing::okReply("image/png", std::string(1000, 'x'));
  silentBody.stallAfterBodyBytes = 10;
  silentBody.stall = 5s;
  server.route("/silent-body", silentBody);
  // Never silent for 300 ms, but longer than 900 ms in all.
  ScriptedReply drip = tavro::testing::okReply("image/png", std::string(40, 'x'));
  drip.dripBytes = 1;
  drip.dripInterval = 150ms;
  server.route("/drip", drip);
  warmUp();

  const struct {
    const char* path;
    std::chrono::milliseconds expected;
  } rows[] = {{"/silent-head", 300ms}, {"/silent-body", 300ms}, {"/drip", 900ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto started = std::chrono::steady_clock::now();
    Fetched got = runAwaitable(fetch(session(300ms, 900ms), server.url(row.path)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->domain, kURLErrorDomain);
    EXPECT_EQ(got.error->code, URLError::timedOut) << got.error->description;
    EXPECT_GE(elapsed, row.expected);
    EXPECT_LT(elapsed, row.expected + 1s);
  }
}

TEST_F(URLSessionTest, InvalidateAndCancelStopsAReaderAndRefusesNewTransfers) {
  ScriptedReply stalled = tavro::testing::okReply("image/png", std::string(1000, 'x'));
  stalled.stallAfterBodyBytes = 10;
  stalled.stall = 5s;
  server.route("/stalled", stalled);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = runAwaitable(invalidateWhileReading(session(), server.url("/stalled")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(outcome.first);
  EXPECT_EQ(*outcome.first, URLError::error(URLError::cancelled));
  ASSERT_TRUE(outcome.second);
  EXPECT_EQ(*outcome.second, URLError::error(URLError::cancelled));
}

}  // namespace
}  // namespace platform
