#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/url/URL.h"
#include "platform/url_session/URLError.h"

namespace platform {

// How a session's transfers behave. Only what the deliverables set is here.
struct URLSessionConfiguration {
  // Keeps nothing of an exchange: no cookie store, no cache, no credentials, no file.
  static URLSessionConfiguration ephemeral();

  // The longest silence: no byte of the response for this long ends the transfer
  // with timedOut.
  std::chrono::milliseconds timeoutIntervalForRequest{std::chrono::seconds(60)};
  // The longest whole exchange, connection and every redirection included.
  std::chrono::milliseconds timeoutIntervalForResource{std::chrono::hours(24 * 7)};
  // Whether cookies that the server sets are sent on the transfer's later
  // requests (its redirections); kept in memory for that transfer only.
  bool httpShouldSetCookies = true;
  // Redirections followed before httpTooManyRedirects.
  long maximumRedirections = 10;
};

// The head of the final response of an exchange, after every redirection.
struct HTTPURLResponse {
  long statusCode = 0;
  // The URL that answered with this head; absent if the client could not tell.
  std::optional<std::string> url;
  // The advertised body length, or -1 when the response does not say.
  std::int64_t expectedContentLength = -1;
  // The media type of Content-Type, lower-cased and without parameters; absent
  // when the header is missing or empty.
  std::optional<std::string> mimeType;
};

class URLSessionTransfer;

// The body of a response as it arrives. Memory stays bounded: while the reader
// is behind, the transfer is paused rather than buffered.
class URLSessionAsyncBytes final {
 public:
  explicit URLSessionAsyncBytes(std::shared_ptr<URLSessionTransfer> transfer);
  URLSessionAsyncBytes(URLSessionAsyncBytes&&) noexcept;
  URLSessionAsyncBytes& operator=(URLSessionAsyncBytes&&) noexcept;
  ~URLSessionAsyncBytes();

  // Appends to `into` at most `maxBytes` (at least 1) of the bytes that have
  // arrived, waiting for at least one, and returns how many it appended: 0 at
  // the end of the body. Bytes beyond `maxBytes` stay for the next call. Throws ErrorException
  // (NSURLErrorDomain) when the transfer fails: connection lost, a time-out,
  // cancellation. `into` must outlive the call.
  asio::awaitable<std::size_t> read(std::string& into, std::size_t maxBytes);

  // Whether another byte follows, waiting for it or for the end; throws like read.
  asio::awaitable<bool> hasMore();

  // All the bytes that have arrived since the last call, waiting for at least
  // one; empty at the end of the body. Throws like read.
  asio::awaitable<std::string> next();

 private:
  std::shared_ptr<URLSessionTransfer> transfer_;
};

// A session over the process's one network thread. Many sessions and transfers
// share that thread; awaiting coroutines resume on their own executors, so no
// worker waits on the network.
class URLSession final : public std::enable_shared_from_this<URLSession> {
 public:
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      URLSessionConfiguration configuration);
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;
  ~URLSession();

  // A plain GET of `url`, following redirections (301, 302, 303, 307 and 308, to
  // https only). Completes once the final response's head has arrived, before any
  // body byte is read. Throws ErrorException in NSURLErrorDomain (see
  // docs/errors.md) when no head arrives, with badURL for a URL that is not
  // absolute or carries credentials, and with cancelled once the session has
  // been invalidated. The request goes to the parts that URL::fromString found.
  asio::awaitable<std::pair<HTTPURLResponse, URLSessionAsyncBytes>> bytes(URL url);
  // The same for a URL's text, parsed with URL::fromString (badURL when it does not parse).
  asio::awaitable<std::pair<HTTPURLResponse, URLSessionAsyncBytes>> bytes(std::string url);

  // Cancels every transfer still running (its reader gets cancelled) and
  // refuses new ones. Returns at once; from then on no transfer of the session
  // takes another byte. Safe to call more than once, from any thread.
  void invalidateAndCancel();

 private:
  struct State;
  explicit URLSession(URLSessionConfiguration configuration);
  std::shared_ptr<State> state_;
};

}  // namespace platform
