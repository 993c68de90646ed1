#pragma once

#include <curl/curl.h>

#include <array>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/url/URL.h"
#include "platform/url_session/BodyEnd_linux.h"
#include "platform/url_session/URLSession.h"
#include "platform/url_session/URLSessionWaiter.h"

namespace platform {

using URLSessionClock = std::chrono::steady_clock;

// One exchange of a session, redirections included: what the network thread
// keeps of it, and what it shares with the reader.
class URLSessionTransfer final {
 public:
  URLSessionTransfer(URL target, std::shared_ptr<const URLSessionConfiguration> settings)
      : url(std::move(target)), configuration(std::move(settings)) {}

  // The URL of the current request: the first one, then each redirection's target.
  URL url;
  const std::shared_ptr<const URLSessionConfiguration> configuration;
  // Read by curl's callbacks, so that a cancelled transfer takes no further byte
  // even before the network thread gets to remove it.
  std::atomic<bool> cancelled{false};

  // Network thread only.
  CURL* easy = nullptr;
  CURLU* curlUrl = nullptr;            // what `easy` requests, built from `url`'s parts
  std::vector<curl_socket_t> sockets;  // of `easy`'s connection, while open
  URLSessionClock::time_point startedAt;
  URLSessionClock::time_point lastByteAt;
  bool pausedByNetwork = false;
  bool headCommitted = false;
  long redirections = 0;
  std::vector<std::string> cookies;  // carried from one request of the transfer to the next
  // From the end of a redirection's head to the end of its request.
  bool redirecting = false;
  // Why a curl callback stopped the transfer (a call of libcurl that failed there),
  // given instead of the write error that libcurl then reports.
  std::optional<Error> callbackFailure;
  // libcurl's own words on why the current request failed (CURLOPT_ERRORBUFFER).
  std::array<char, CURL_ERROR_SIZE> curlErrorText{};
  // What marks the end of the final response's body, the bytes of it received, and
  // whether the current connection's TLS close_notify has arrived: a body is
  // complete only when its end is known.
  BodyEnd bodyEnd;
  std::uint64_t bodyBytes = 0;
  bool closeNotifyReceived = false;

  // Shared with the reader.
  std::mutex mutex;
  bool headReady = false;
  HTTPURLResponse head;
  std::string data;
  bool paused = false;
  bool finished = false;
  std::optional<Error> failure;
  std::unique_ptr<URLSessionWaiter> waiter;

  void wake(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<URLSessionWaiter> w = std::move(waiter);
    lock.unlock();
    if (w) w->complete();
  }
};

using TransferPtr = std::shared_ptr<URLSessionTransfer>;

// Suspends the caller until `ready` holds for the transfer's shared state.
template <class Ready>
asio::awaitable<void> waitUntil(TransferPtr transfer, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(transfer->mutex);
      if (ready(*transfer)) co_return;
    }
    // The initiation holds a plain pointer (this frame keeps the transfer alive):
    // GCC 12 destroys an initiation passed to use_awaitable twice, which would
    // release a captured shared_ptr twice.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [t = transfer.get(), ready](auto handler) {
          auto waiter =
              std::make_unique<URLSessionWaiterFor<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(t->mutex);
            if (!ready(*t)) {
              t->waiter = std::move(waiter);
              return;
            }
          }
          waiter->complete();
        },
        asio::use_awaitable);
  }
}

}  // namespace platform
