/*
 * Hands the bytes that arrive in a transfer's buffer to an awaiting reader. Each read waits for
 * data or the end, takes bytes under the transfer's mutex, and resumes a paused transfer once the
 * buffer is empty. Dropping or replacing a transfer cancels it.
 */
#include "platform/url_session/URLSession.h"

#include <algorithm>
#include <utility>

#include "platform/url_session/NetworkThread_linux.h"
#include "platform/url_session/URLSessionTransfer_linux.h"

namespace platform {

URLSessionAsyncBytes::URLSessionAsyncBytes(std::shared_ptr<URLSessionTransfer> transfer)
    : transfer_(std::move(transfer)) {}
// The moved-from object keeps a null transfer_, so its destructor cancels nothing.
URLSessionAsyncBytes::URLSessionAsyncBytes(URLSessionAsyncBytes&&) noexcept = default;
URLSessionAsyncBytes& URLSessionAsyncBytes::operator=(URLSessionAsyncBytes&& other) noexcept {
  if (this != &other) {
    if (transfer_) NetworkThread::shared().cancel(transfer_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

// A reader that stops early must not leave its transfer running.
URLSessionAsyncBytes::~URLSessionAsyncBytes() {
  if (transfer_) NetworkThread::shared().cancel(transfer_);
}

asio::awaitable<std::size_t> URLSessionAsyncBytes::read(std::string& into, std::size_t maxBytes) {
  // A local reference keeps the transfer alive across the suspension.
  TransferPtr transfer = transfer_;
  co_await waitUntil(transfer,
                     [](const URLSessionTransfer& t) { return !t.data.empty() || t.finished; });
  std::size_t taken = 0;
  bool resume = false;
  {
    std::lock_guard lock(transfer->mutex);
    // Failure is looked at only when the buffer is empty, so bytes that arrived before it are
    // still delivered.
    if (transfer->data.empty()) {
      if (transfer->failure) throw ErrorException(*transfer->failure);
      co_return 0;
    }
    taken = std::min(maxBytes, transfer->data.size());
    into.append(transfer->data, 0, taken);
    // Erasing keeps the buffer's capacity, so that a steady transfer allocates nothing.
    transfer->data.erase(0, taken);
    // With 10 bytes buffered and maxBytes 4, reads take 4, 4 and 2; only the third clears paused,
    // and the resume follows after unlocking.
    if (transfer->data.empty()) resume = std::exchange(transfer->paused, false);
  }
  if (resume) NetworkThread::shared().resume(transfer);
  co_return taken;
}

asio::awaitable<bool> URLSessionAsyncBytes::hasMore() {
  TransferPtr transfer = transfer_;
  co_await waitUntil(transfer,
                     [](const URLSessionTransfer& t) { return !t.data.empty() || t.finished; });
  std::lock_guard lock(transfer->mutex);
  if (!transfer->data.empty()) co_return true;
  if (transfer->failure) throw ErrorException(*transfer->failure);
  co_return false;
}

asio::awaitable<std::string> URLSessionAsyncBytes::next() {
  std::string bytes;
  // npos exceeds the buffer's size, so read takes everything.
  co_await read(bytes, std::string::npos);
  co_return bytes;
}

}  // namespace platform
