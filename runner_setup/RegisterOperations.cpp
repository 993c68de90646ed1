#include "runner_setup/RunnerSetup.h"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <optional>
#include <utility>

namespace runner_setup {
namespace {

using UnregisterSignature = void(std::optional<platform::Error>);

// The service may call its completion on any thread, and more than once by
// mistake; the first call wins and the waiting operation resumes on `executor`.
// The work guard keeps the event loop running while the service holds the
// completion, however the waiting operation was started.
template <class CompletionToken>
auto asyncUnregister(platform::LoginItemService& service, asio::any_io_executor executor,
                     CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, UnregisterSignature>(
      [&service](auto handler, asio::any_io_executor ex) {
        using Handler = decltype(handler);
        struct Shared {
          Shared(Handler h, asio::any_io_executor e) : handler(std::move(h)), guard(std::move(e)) {}
          Handler handler;
          asio::executor_work_guard<asio::any_io_executor> guard;
          std::atomic<bool> completed{false};
        };
        auto shared = std::make_shared<Shared>(std::move(handler), std::move(ex));
        service.unregisterWithCompletionHandler([shared](std::optional<platform::Error> error) {
          if (shared->completed.exchange(true)) return;
          auto target = shared->guard.get_executor();
          asio::post(target, [shared, error = std::move(error)]() mutable {
            auto done = std::move(shared->handler);
            shared->guard.reset();
            std::move(done)(std::move(error));
          });
        });
      },
      token, std::move(executor));
}

}  // namespace

asio::awaitable<void> RunnerSetupDelegate::register_(
    std::shared_ptr<platform::LoginItemService> service, bool /*replacing*/) {
  if (auto registered = service->registerAndReturnError(); !registered) {
    throw platform::ErrorException(registered.error());
  }
  co_return;
}

asio::awaitable<void> RunnerSetupDelegate::unregister(
    std::shared_ptr<platform::LoginItemService> service) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::Error> error =
      co_await asyncUnregister(*service, executor, asio::use_awaitable);
  if (error) throw platform::ErrorException(std::move(*error));
}

}  // namespace runner_setup
