#include "platform/url_session/URLSession.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/async/WorkerPool.h"
#include "platform/url_session/SocketActivity.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How far the network may run ahead of a slow reader before its transfer is paused.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr long kReceiveBufferBytes = 64 * 1024;
// Redirections are followed to https only, and the first request is https too.
constexpr const char* kAllowedProtocols = "https";
// The statuses that are redirections; a Location on any other is not followed.
constexpr long kRedirectionStatuses[] = {301, 302, 303, 307, 308};
// The parsed trust store is kept this long by the multi handle, across transfers.
constexpr long kCACacheSeconds = 24 * 60 * 60;
// Descriptors kept free of connections for everything else the process opens.
constexpr rlim_t kDescriptorsForTheRest = 256;

// Key logging is a debugging aid of libcurl that writes every TLS secret to the
// file that SSLKEYLOGFILE names; it reads the variable once, in curl_global_init.
// Removed before main, while the process has one thread, so that nothing of an
// exchange can ever be stored that way.
[[maybe_unused]] const bool kKeyLogDisabled = (::unsetenv("SSLKEYLOGFILE"), true);

struct CurlMapping {
  CURLcode curl;
  URLError::Code url;
};

// Everything else reads as URLError::unknown.
constexpr CurlMapping kCurlErrors[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, URLError::unsupportedURL},
    {CURLE_URL_MALFORMAT, URLError::badURL},
    {CURLE_COULDNT_RESOLVE_PROXY, URLError::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, URLError::cannotFindHost},
    {CURLE_COULDNT_CONNECT, URLError::cannotConnectToHost},
    {CURLE_OPERATION_TIMEDOUT, URLError::timedOut},
    {CURLE_SEND_ERROR, URLError::networkConnectionLost},
    {CURLE_RECV_ERROR, URLError::networkConnectionLost},
    {CURLE_PARTIAL_FILE, URLError::networkConnectionLost},
    {CURLE_GOT_NOTHING, URLError::networkConnectionLost},
    {CURLE_TOO_MANY_REDIRECTS, URLError::httpTooManyRedirects},
    {CURLE_WEIRD_SERVER_REPLY, URLError::badServerResponse},
    {CURLE_HTTP2, URLError::badServerResponse},
    {CURLE_HTTP2_STREAM, URLError::badServerResponse},
    {CURLE_HTTP3, URLError::badServerResponse},
    {CURLE_BAD_CONTENT_ENCODING, URLError::cannotDecodeRawData},
    {CURLE_FILESIZE_EXCEEDED, URLError::dataLengthExceedsMaximum},
    {CURLE_SSL_CONNECT_ERROR, URLError::secureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, URLError::secureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, URLError::secureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, URLError::secureConnectionFailed},
    {CURLE_SSL_CIPHER, URLError::secureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, URLError::secureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, URLError::secureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, URLError::serverCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, URLError::serverCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, URLError::serverCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, URLError::serverCertificateUntrusted},
    {CURLE_ABORTED_BY_CALLBACK, URLError::cancelled},
};

Error errorFromCurl(CURLcode code) {
  for (const auto& mapping : kCurlErrors) {
    if (mapping.curl == code) return URLError::error(mapping.url, curl_easy_strerror(code));
  }
  return URLError::error(URLError::unknown, curl_easy_strerror(code));
}

// A URL for libcurl made of the parts that URL::fromString found, so that the
// request goes exactly where the checked URL points: libcurl never parses the
// string again. Credentials are never sent.
CURLU* curlURLFrom(const URL& url) {
  if (url.user() || url.password() || !url.scheme() || !url.percentEncodedHost()) {
    throw ErrorException(
        URLError::error(URLError::badURL, "not an absolute URL without credentials"));
  }
  CURLU* handle = curl_url();
  if (handle == nullptr)
    throw ErrorException(URLError::error(URLError::unknown, "curl_url failed"));
  const std::string path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
  CURLUcode code = curl_url_set(handle, CURLUPART_SCHEME, url.scheme()->c_str(), 0);
  if (code == CURLUE_OK)
    code = curl_url_set(handle, CURLUPART_HOST, url.percentEncodedHost()->c_str(), 0);
  if (code == CURLUE_OK && url.port())
    code = curl_url_set(handle, CURLUPART_PORT, url.port()->c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(handle, CURLUPART_PATH, path.c_str(), 0);
  if (code == CURLUE_OK && url.percentEncodedQuery()) {
    code = curl_url_set(handle, CURLUPART_QUERY, url.percentEncodedQuery()->c_str(), 0);
  }
  if (code != CURLUE_OK) {
    curl_url_cleanup(handle);
    throw ErrorException(URLError::error(
        code == CURLUE_UNSUPPORTED_SCHEME ? URLError::unsupportedURL : URLError::badURL,
        curl_url_strerror(code)));
  }
  return handle;
}

// The advertised length of the block that `easy` has just received. A length too
// large to represent is more than any limit, never unknown (libcurl reads it as
// unknown and goes on to the connection's end).
std::int64_t advertisedLength(CURL* easy) {
  curl_header* header = nullptr;
  for (size_t index = 0;
       curl_easy_header(easy, "Content-Length", index, CURLH_HEADER, -1, &header) == CURLHE_OK;
       ++index) {
    std::string_view value(header->value);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::int64_t length = 0;
    bool overflows = false;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      if (length > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
        overflows = true;
        break;
      }
      length = length * 10 + (c - '0');
    }
    if (overflows) return std::numeric_limits<std::int64_t>::max();
    if (index + 1 >= header->amount) break;
  }
  curl_off_t advertised = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &advertised);
  return advertised < 0 ? -1 : advertised;
}

std::optional<std::string> mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A suspended reader, type-erased (asio 1.22 has no any_completion_handler).
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete() = 0;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : handler_(std::move(handler)),
        guard_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
  // Resumes the reader on its own executor, never on the network thread.
  void complete() override {
    auto executor = guard_.get_executor();
    asio::post(executor, std::move(handler_));
    guard_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> guard_;
};

}  // namespace

class URLSessionTransfer {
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
  Clock::time_point startedAt;
  Clock::time_point lastByteAt;
  bool pausedByNetwork = false;
  bool headCommitted = false;
  long redirections = 0;
  std::vector<std::string> cookies;  // carried from one request of the transfer to the next
  // From the end of a redirection's head to the end of its request.
  bool redirecting = false;

  // Shared with the reader.
  std::mutex mutex;
  bool headReady = false;
  HTTPURLResponse head;
  std::string data;
  bool paused = false;
  bool finished = false;
  std::optional<Error> failure;
  std::unique_ptr<Waiter> waiter;

  void wake(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<Waiter> w = std::move(waiter);
    lock.unlock();
    if (w) w->complete();
  }
};

namespace {

using TransferPtr = std::shared_ptr<URLSessionTransfer>;

// The one thread of the process that runs curl: a multi handle driven by
// curl_multi_poll, woken for commands from other threads.
class NetworkThread final {
 public:
  // Deliberately never destroyed: readers on the worker pool may still submit
  // commands while statics are torn down at exit.
  static NetworkThread& shared() {
    static NetworkThread* thread = new NetworkThread;
    return *thread;
  }

  void start(TransferPtr transfer) {
    submit([this, transfer] { add(transfer); });
  }
  void cancel(TransferPtr transfer) {
    transfer->cancelled = true;
    submit([this, transfer] {
      if (transfer->easy != nullptr) {
        drop(*transfer);
        finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
      }
    });
  }
  void resume(TransferPtr transfer) {
    submit([transfer] {
      if (transfer->easy == nullptr || !transfer->pausedByNetwork) return;
      transfer->pausedByNetwork = false;
      transfer->lastByteAt = Clock::now();
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    });
  }

 private:
  NetworkThread() {
    // Made first, so that the pool is destroyed only after this thread has
    // stopped (exit handlers run in reverse order): a late result must never be
    // posted to a pool that is gone.
    platform::sharedWorkerPool();
    const long connections = raiseDescriptorLimit();
    if (::getenv("SSLKEYLOGFILE") != nullptr) ::unsetenv("SSLKEYLOGFILE");
    // TLS starts on this thread alone, and the exit handler below is registered
    // after the TLS library's own: the thread is joined, and its TLS state freed,
    // before the library cleans up (a worker's state would leak otherwise).
    std::promise<void> started;
    thread_ = std::thread([this, &started, connections] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      multi_ = curl_multi_init();
      // Beyond this many open connections, transfers wait in libcurl's queue; their
      // time limits run from the moment they were asked for all the same.
      curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
      // TLS sessions are resumed across the transfers of the process (their
      // connections are never reused); everything here runs on this thread, so
      // the share needs no locks.
      share_ = curl_share_init();
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      started.set_value();
      run();
    });
    started.get_future().wait();
    std::atexit([] { shared().stop(); });
  }

  // A burst of transfers needs a descriptor each: the soft limit goes up to the
  // hard one. Gives how many connections may be open at once within it.
  static long raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return 1L << 16;
    const rlim_t free = limit.rlim_cur > 2 * kDescriptorsForTheRest
                            ? limit.rlim_cur - kDescriptorsForTheRest
                            : limit.rlim_cur / 2;
    // Happy eyeballs may open two sockets for one connection.
    return static_cast<long>(std::clamp<rlim_t>(free / 2, 8, 1 << 16));
  }

  // Transfers still running at exit are left as they are, never completed.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void submit(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::vector<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        commands.swap(commands_);
      }
      for (auto& command : commands) command();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message dies with the removal of its handle.
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        TransferPtr transfer = it->second;
        if (transfer->cancelled) {
          drop(*transfer);
          finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
        } else if (transfer->redirecting && result == CURLE_OK) {
          redirect(transfer);
        } else {
          drop(*transfer);
          finish(*transfer,
                 result == CURLE_OK ? std::nullopt : std::optional<Error>(errorFromCurl(result)));
        }
      }

      const int wait = enforceDeadlines();
      long curlTimeout = -1;
      curl_multi_timeout(multi_, &curlTimeout);
      const int timeout = curlTimeout >= 0 ? std::min<long>(wait, curlTimeout) : wait;
      curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
    }
  }

  // Ends every transfer that has been silent or running too long, and returns how
  // many milliseconds may pass before the next one could expire.
  int enforceDeadlines() {
    const auto now = Clock::now();
    auto nearest = now + std::chrono::seconds(1);
    std::vector<TransferPtr> expired;
    for (const auto& [easy, transfer] : active_) {
      const auto& configuration = *transfer->configuration;
      auto deadline = transfer->startedAt + configuration.timeoutIntervalForResource;
      // A transfer paused for a slow reader is not silent on the server's account.
      if (!transfer->pausedByNetwork) {
        auto silentUntil = transfer->lastByteAt + configuration.timeoutIntervalForRequest;
        if (silentUntil <= now) {
          // Any byte the connection received ends a silence, also one that libcurl
          // holds back (part of a header line, of a TLS record).
          for (const curl_socket_t fd : transfer->sockets) {
            if (auto since = sinceDataLastReceived(fd)) {
              transfer->lastByteAt = std::max(transfer->lastByteAt, now - *since);
            }
          }
          silentUntil = transfer->lastByteAt + configuration.timeoutIntervalForRequest;
        }
        deadline = std::min(deadline, silentUntil);
      }
      if (deadline <= now) {
        expired.push_back(transfer);
      } else {
        nearest = std::min(nearest, deadline);
      }
    }
    for (const auto& transfer : expired) {
      drop(*transfer);
      finish(*transfer, URLError::error(URLError::timedOut, "timed out"));
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - now);
    return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
  }

  void add(const TransferPtr& transfer) {
    if (transfer->cancelled) {
      finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
      return;
    }
    transfer->startedAt = transfer->lastByteAt = Clock::now();
    if (auto failure = request(transfer)) finish(*transfer, std::move(failure));
  }

  // Starts the request for the transfer's current URL on a new handle.
  std::optional<Error> request(const TransferPtr& transfer) {
    try {
      transfer->curlUrl = curlURLFrom(transfer->url);
    } catch (const ErrorException& e) {
      return e.error();
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      drop(*transfer);
      return URLError::error(URLError::unknown, "curl_easy_init failed");
    }
    const URLSessionConfiguration& configuration = *transfer->configuration;
    URLSessionTransfer* raw = transfer.get();
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->curlUrl);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // Redirections are followed here, not by libcurl, which would follow a
    // Location on any 3xx (a 304 too).
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Sessions share nothing: no connection of another session is reused, and
    // none of this one outlives the transfer.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // The system's CA bundle alone, without the hashed folder beside it: then the
    // multi handle keeps the parsed store for every transfer of the process
    // instead of parsing the whole bundle again for each connection. Debian
    // builds both from the same certificates, so trust is the same.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, kCACacheSeconds);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (configuration.httpShouldSetCookies) {
      // An empty name starts the cookie engine in memory and reads no file.
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      for (const std::string& cookie : transfer->cookies)
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, cookie.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &NetworkThread::onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, raw);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &NetworkThread::onSocketClosed);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetworkThread::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetworkThread::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &NetworkThread::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw);
    transfer->easy = easy;
    active_.emplace(easy, transfer);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      drop(*transfer);
      return URLError::error(URLError::unknown, "curl_multi_add_handle failed");
    }
    return std::nullopt;
  }

  // Ends the current request, whose head was a redirection, and asks for its target.
  void redirect(const TransferPtr& transfer) {
    transfer->redirecting = false;
    char* resolved = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &resolved);
    const std::optional<std::string> target =
        resolved != nullptr ? std::optional<std::string>(resolved) : std::nullopt;
    if (transfer->configuration->httpShouldSetCookies) {
      // The cookies that the redirection set go along to the next request.
      transfer->cookies.clear();
      curl_slist* cookies = nullptr;
      curl_easy_getinfo(transfer->easy, CURLINFO_COOKIELIST, &cookies);
      for (curl_slist* c = cookies; c != nullptr; c = c->next)
        transfer->cookies.emplace_back(c->data);
      curl_slist_free_all(cookies);
    }
    drop(*transfer);
    if (transfer->redirections >= transfer->configuration->maximumRedirections) {
      finish(*transfer, URLError::error(URLError::httpTooManyRedirects, "too many redirections"));
      return;
    }
    ++transfer->redirections;
    auto next = target ? URL::fromString(*target) : std::nullopt;
    if (!next) {
      finish(*transfer, URLError::error(URLError::badURL, "the redirection's target is no URL"));
      return;
    }
    transfer->url = std::move(*next);
    if (auto failure = request(transfer)) finish(*transfer, std::move(failure));
  }

  void drop(URLSessionTransfer& transfer) {
    if (transfer.easy != nullptr) {
      curl_multi_remove_handle(multi_, transfer.easy);
      active_.erase(transfer.easy);
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    if (transfer.curlUrl != nullptr) {
      curl_url_cleanup(transfer.curlUrl);
      transfer.curlUrl = nullptr;
    }
    // A socket libcurl closes later is no longer this transfer's.
    for (const curl_socket_t fd : transfer.sockets) socketOwners_.erase(fd);
    transfer.sockets.clear();
  }

  static int onSocketOpened(void* clientp, curl_socket_t fd, curlsocktype) {
    auto* transfer = static_cast<URLSessionTransfer*>(clientp);
    transfer->sockets.push_back(fd);
    shared().socketOwners_[fd] = transfer;
    return CURL_SOCKOPT_OK;
  }

  static int onSocketClosed(void* clientp, curl_socket_t fd) {
    auto& self = *static_cast<NetworkThread*>(clientp);
    if (auto owner = self.socketOwners_.find(fd); owner != self.socketOwners_.end()) {
      std::erase(owner->second->sockets, fd);
      self.socketOwners_.erase(owner);
    }
    return ::close(fd);
  }

  static void commitHead(URLSessionTransfer& transfer, HTTPURLResponse head) {
    if (transfer.headCommitted) return;
    transfer.headCommitted = true;
    std::unique_lock lock(transfer.mutex);
    transfer.head = std::move(head);
    transfer.headReady = true;
    transfer.wake(lock);
  }

  static void finish(URLSessionTransfer& transfer, std::optional<Error> failure) {
    if (!failure && !transfer.headCommitted) {
      failure = URLError::error(URLError::badServerResponse, "no response head");
    }
    std::unique_lock lock(transfer.mutex);
    if (transfer.finished) return;
    transfer.finished = true;
    transfer.failure = std::move(failure);
    transfer.wake(lock);
  }

  static std::optional<std::string> headerValue(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
      return std::nullopt;
    return std::string(header->value);
  }

  // At the blank line that ends a block: an interim block (1xx) is passed over, a
  // redirection ends this request (the next one goes to its target), and any
  // other block is the final head.
  static size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<URLSessionTransfer*>(userdata);
    const size_t length = size * count;
    if (transfer.cancelled) return 0;
    transfer.lastByteAt = Clock::now();
    if (transfer.headCommitted) return length;  // trailers
    const std::string_view line(buffer, length);
    if (line != "\r\n" && line != "\n") return length;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;
    if (std::find(std::begin(kRedirectionStatuses), std::end(kRedirectionStatuses), status) !=
            std::end(kRedirectionStatuses) &&
        headerValue(transfer.easy, "Location")) {
      // Its body is passed over; at its end libcurl gives the target, resolved
      // against this request's URL.
      transfer.redirecting = true;
      return length;
    }
    HTTPURLResponse head;
    head.statusCode = status;
    char* url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) head.url = url;
    head.expectedContentLength = advertisedLength(transfer.easy);
    if (auto contentType = headerValue(transfer.easy, "Content-Type"))
      head.mimeType = mediaType(*contentType);
    commitHead(transfer, std::move(head));
    return length;
  }

  static size_t onWrite(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<URLSessionTransfer*>(userdata);
    const size_t length = size * count;
    if (transfer.cancelled) return CURL_WRITEFUNC_ERROR;
    if (transfer.redirecting) {
      transfer.lastByteAt = Clock::now();
      return length;
    }
    std::unique_lock lock(transfer.mutex);
    if (transfer.data.size() >= kReadAhead) {
      transfer.paused = true;
      transfer.pausedByNetwork = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.data.append(buffer, length);
    transfer.lastByteAt = Clock::now();
    transfer.wake(lock);
    return length;
  }

  static int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<URLSessionTransfer*>(userdata)->cancelled ? 1 : 0;
  }

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, TransferPtr> active_;                        // network thread only
  std::unordered_map<curl_socket_t, URLSessionTransfer*> socketOwners_;  // network thread only
  std::thread thread_;
};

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
          auto waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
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

}  // namespace

URLSessionConfiguration URLSessionConfiguration::ephemeral() { return URLSessionConfiguration{}; }

URLSessionAsyncBytes::URLSessionAsyncBytes(std::shared_ptr<URLSessionTransfer> transfer)
    : transfer_(std::move(transfer)) {}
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
  TransferPtr transfer = transfer_;
  co_await waitUntil(transfer,
                     [](const URLSessionTransfer& t) { return !t.data.empty() || t.finished; });
  std::size_t taken = 0;
  bool resume = false;
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->data.empty()) {
      if (transfer->failure) throw ErrorException(*transfer->failure);
      co_return 0;
    }
    taken = std::min(maxBytes, transfer->data.size());
    into.append(transfer->data, 0, taken);
    // Erasing keeps the buffer's capacity, so that a steady transfer allocates nothing.
    transfer->data.erase(0, taken);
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
  co_await read(bytes, std::string::npos);
  co_return bytes;
}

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
    transfers.swap(state_->transfers);
  }
  for (const auto& weak : transfers) {
    if (auto transfer = weak.lock()) NetworkThread::shared().cancel(transfer);
  }
}

}  // namespace platform
