/*
 * Checks sessions end to end against an HTTPS server on the loopback interface. Each test scripts
 * replies by path, runs a coroutine to its end on the test's own thread, and compares the head,
 * body or error that comes out. The coroutines turn the expected ErrorException into a value, so a
 * test can look at the error beside whatever arrived before it. Tests about waiting also measure
 * elapsed time, with limits well below the scripted stalls.
 */
#include "platform/url_session/URLSession.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tests/fixtures/LoopbackHttpsServer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using tavro::testing::LoopbackHttpsServer;
using tavro::testing::ScriptedReply;

// Blocks the calling thread until the coroutine has ended: run() returns once the io_context has
// no work left, so the future is ready by then. An exception that leaves the coroutine is rethrown
// by get().
template <class T>
T runAwaitable(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

// After an error, head and body keep what had arrived before it. If no head came, statusCode is
// still 0.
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
      // next() returns an empty string only at the end of the body; a failure throws instead and
      // is caught below, with the earlier chunks kept.
      if (chunk.empty()) break;
      out.body += chunk;
    }
  } catch (const ErrorException& e) {
    out.error = e.error();
  }
  co_return out;
}

// Returning destroys the exchange and with it the unread body, which cancels the transfer, so a
// stalled body holds nobody up.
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
  // The handler runs on the same io_context while the coroutine is suspended in the next() below,
  // so the cancellation meets a reader that is already waiting. The lambda shares ownership of the
  // session until then.
  timer.async_wait([session](std::error_code) { session->invalidateAndCancel(); });
  // Each half stays empty if its call does not throw, which the caller's assertions then report.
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
  // A new session for each call. The default limits are longer than the 5 s stalls scripted in
  // these tests, so a stall does not end as a time-out unless the test passes shorter limits.
  std::shared_ptr<URLSession> session(std::chrono::milliseconds idle = 8s,
                                      std::chrono::milliseconds total = 12s) {
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = idle;
    configuration.timeoutIntervalForResource = total;
    configuration.trustedCertificatesPEM = server.certificatePem();
    return URLSession::sessionWithConfiguration(configuration);
  }

  LoopbackHttpsServer server;
};

TEST_F(URLSessionTest, HeadOfTheFinalResponseArrivesBeforeAnyBodyByteIsRead) {
  // The body only follows after a long stall, so a head that waited for the
  // first body byte would not be here in time.
  ScriptedReply reply =
      tavro::testing::okReply("Image/PNG; charset=binary", std::string(1000, 'x'));
  // Zero body bytes before the stall: the head goes out and then nothing for 5 s.
  reply.stallAfterBodyBytes = 0;
  reply.stall = 5s;
  server.route("/stalled", reply);
  server.route("/moved", tavro::testing::redirectReply(302, server.url("/stalled")));

  const auto started = std::chrono::steady_clock::now();
  HTTPURLResponse head = runAwaitable(headOnly(session(), server.url("/moved")));
  // 2 s leaves room for two requests and a handshake, yet is well short of the 5 s stall.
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
  // The final reply sets no Content-Type, so text/html could only come from this redirection's
  // head.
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
  // The values repeat every 251 bytes (0, 138, 25 and so on). As 251 is an odd prime, blocks of a
  // power-of-two size start at different points of the pattern, so a lost or swapped block shows.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  server.route("/big", tavro::testing::okReply("image/gif", body));

  // Reading slowly makes the network run ahead and pause many times.
  Fetched got = runAwaitable(fetch(session(), server.url("/big"), 2ms));
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.body.size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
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
  // The first next() already returns empty, so the loop in fetch ends without an error.
  EXPECT_EQ(got.body, "");
}

struct FailureRow {
  const char* name;
  long code;
};

TEST_F(URLSessionTest, FailuresCarryTheirURLErrorCodes) {
  ScriptedReply lost = tavro::testing::okReply("image/png", std::string(10000, 'x'));
  // The reply advertises 10000 bytes but the connection closes after 100, so the end comes too
  // early.
  lost.closeAfterBodyBytes = 100;
  server.route("/lost", lost);
  server.route("/to-http", tavro::testing::redirectReply(302, server.plainHttpUrl("/x")));
  // Redirects to itself, so only the session's limit on redirections, 10 by default, ends the
  // exchange.
  server.route("/loop", tavro::testing::redirectReply(302, server.url("/loop")));
  LoopbackHttpsServer stranger;  // its certificate is not trusted by the session
  stranger.route("/x", tavro::testing::okReply("image/png", "x"));

  const struct {
    std::string url;
    long code;
  } rows[] = {
      {server.url("/lost"), URLError::networkConnectionLost},
      {server.url("/to-http"), URLError::unsupportedURL},
      {server.url("/loop"), URLError::httpTooManyRedirects},
      {server.plainHttpUrl("/x"), URLError::unsupportedURL},
      {stranger.url("/x"), URLError::serverCertificateUntrusted},
      {"https://127.0.0.1:" + std::to_string(tavro::testing::unusedLoopbackPort()) + "/x",
       URLError::cannotConnectToHost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // An error may come from bytes() or from a later next(); fetch stores both in the same field,
    // so one loop serves all rows.
    Fetched got = runAwaitable(fetch(session(), row.url));
    // ASSERT, not EXPECT: the lines below dereference the error.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->domain, kURLErrorDomain);
    EXPECT_EQ(got.error->code, row.code) << got.error->description;
  }
  EXPECT_EQ(server.requestCount("/loop"), 11u);  // the first request and ten redirections
}

TEST_F(URLSessionTest, SilenceAndLengthOfTheExchangeAreBoundedByOwnTimers) {
  ScriptedReply silentHead = tavro::testing::okReply("image/png", "x");
  silentHead.delayBeforeHead = 5s;
  server.route("/silent-head", silentHead);
  ScriptedReply silentBody = tavro::testing::okReply("image/png", std::string(1000, 'x'));
  // Ten bytes arrive and then silence, so the limit is tested after the head as well as before it.
  silentBody.stallAfterBodyBytes = 10;
  silentBody.stall = 5s;
  server.route("/silent-body", silentBody);
  // Never silent for 300 ms, but longer than 900 ms in all.
  ScriptedReply drip = tavro::testing::okReply("image/png", std::string(40, 'x'));
  // Forty single bytes at 150 ms take about 6 s in all, while each gap is half the 300 ms silence
  // limit; only the 900 ms limit on the whole exchange can end it.
  drip.dripBytes = 1;
  drip.dripInterval = 150ms;
  server.route("/drip", drip);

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
    // The lower bound catches a limit that fires early: the drip must last 900 ms, so the silence
    // limit did not cut it. The upper bound, 1.3 s or 1.9 s, is far below the 5 s stalls and the 6
    // s drip.
    EXPECT_GE(elapsed, row.expected);
    EXPECT_LT(elapsed, row.expected + 1s);
  }
}

TEST_F(URLSessionTest, InvalidateAndCancelStopsAReaderAndRefusesNewTransfers) {
  ScriptedReply stalled = tavro::testing::okReply("image/png", std::string(1000, 'x'));
  // The first ten bytes satisfy the first read; the second then waits in the stall until the
  // invalidation.
  stalled.stallAfterBodyBytes = 10;
  stalled.stall = 5s;
  server.route("/stalled", stalled);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = runAwaitable(invalidateWhileReading(session(), server.url("/stalled")));
  // The invalidation comes about 100 ms after the first read, so ending within 2 s shows that the
  // reader did not sit out the 5 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(outcome.first);
  // Compares the whole Error with the one URLError::error makes, not just its code.
  EXPECT_EQ(*outcome.first, URLError::error(URLError::cancelled));
  ASSERT_TRUE(outcome.second);
  EXPECT_EQ(*outcome.second, URLError::error(URLError::cancelled));
}

}  // namespace
}  // namespace platform
