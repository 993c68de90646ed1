/*
 * Starts HTTP exchanges for a session and cancels them together. A string URL is parsed and passed
 * to the URL overload, which lists the transfer under the session's mutex, hands it to the shared
 * network thread and suspends until a head is ready or the transfer has finished. The list holds
 * weak references, so it keeps no exchange alive. Invalidation is final: nothing here clears the
 * flag.
 */
#include "platform/url_session/URLSession.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/url_session/NetworkThread_linux.h"
#include "platform/url_session/URLSessionTransfer_linux.h"

namespace platform {

URLSessionConfiguration URLSessionConfiguration::ephemeral() { return URLSessionConfiguration{}; }

struct URLSession::State {
  std::shared_ptr<const URLSessionConfiguration> configuration;
  std::mutex mutex;
  bool invalidated = false;
  std::vector<std::weak_ptr<URLSessionTransfer>> transfers;
};

URLSession::URLSession(URLSessionConfiguration configuration) : state_(std::make_shared<State>()) {
  state_->configuration = std::make_shared<const URLSessionConfiguration>(std::move(configuration));
}

URLSession::~URLSession() { invalidateAndCancel(); }

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    URLSessionConfiguration configuration) {
  return std::shared_ptr<URLSession>(new URLSession(std::move(configuration)));
}

asio::awaitable<std::pair<HTTPURLResponse, URLSessionAsyncBytes>> URLSession::bytes(
    std::string url) {
  auto parsed = URL::fromString(std::move(url));
  if (!parsed) throw ErrorException(URLError::error(URLError::badURL, "not a URL"));
  co_return co_await bytes(std::move(*parsed));
}

asio::awaitable<std::pair<HTTPURLResponse, URLSessionAsyncBytes>> URLSession::bytes(URL url) {
  auto transfer = std::make_shared<URLSessionTransfer>(std::move(url), state_->configuration);
  {
    // One lock covers the check and the listing: invalidateAndCancel() either came first, and this
    // call throws, or finds the transfer in the list.
    std::lock_guard lock(state_->mutex);
    if (state_->invalidated) {
      throw ErrorException(
          URLError::error(URLError::cancelled, "the session has been invalidated"));
    }
    std::erase_if(state_->transfers, [](const auto& weak) { return weak.expired(); });
    state_->transfers.push_back(transfer);
  }
  NetworkThread::shared().start(transfer);
  // Owns the transfer from here on: leaving by an exception cancels it.
  URLSessionAsyncBytes body(transfer);
  co_await waitUntil(transfer,
                     [](const URLSessionTransfer& t) { return t.headReady || t.finished; });
  HTTPURLResponse head;
  {
    std::lock_guard lock(transfer->mutex);
    // Without a head the wait ended on `finished`, so whoever sets that must have set `failure`
    // too.
    if (!transfer->headReady) throw ErrorException(*transfer->failure);
    head = transfer->head;
  }
  co_return std::make_pair(std::move(head), std::move(body));
}

void URLSession::invalidateAndCancel() {
  std::vector<std::weak_ptr<URLSessionTransfer>> transfers;
  {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
    // Takes the list out so that the session's mutex is not held while the transfers are
    // cancelled.
    transfers.swap(state_->transfers);
  }
  for (const auto& weak : transfers) {
    if (auto transfer = weak.lock()) NetworkThread::shared().cancel(transfer);
  }
}

}  // namespace platform
