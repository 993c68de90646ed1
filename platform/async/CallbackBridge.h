#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace platform {

// The callback handed to a callback-style operation: copyable, callable on any
// thread, any number of times.
template <class T>
using BridgeCallback = std::function<void(T)>;

// Turns a callback-style operation into an asynchronous operation with the
// signature void(T). `start` is called at once with a BridgeCallback<T>; the
// first call of that callback completes the operation with its value, on the
// completion handler's executor (`executor` when the handler has none), and every
// later call is ignored. Until then the executor is kept busy, so an event loop
// waiting for nothing else does not return while the callback is still to come.
template <class T, class Start, class CompletionToken>
auto asyncCallback(asio::any_io_executor executor, Start start, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(T)>(
      [](auto handler, asio::any_io_executor fallback, Start begin) {
        using Handler = decltype(handler);
        struct Shared {
          Shared(Handler h, const asio::any_io_executor& e) : handler(std::move(h)), guard(e) {}
          Handler handler;
          asio::executor_work_guard<asio::any_io_executor> guard;
          std::atomic<bool> completed{false};
        };
        asio::any_io_executor target = asio::get_associated_executor(handler, fallback);
        auto shared = std::make_shared<Shared>(std::move(handler), std::move(target));
        std::move(begin)(BridgeCallback<T>([shared](T value) {
          if (shared->completed.exchange(true, std::memory_order_acq_rel)) return;
          // Only the handler's own executor touches the handler.
          asio::post(shared->guard.get_executor(), [shared, value = std::move(value)]() mutable {
            auto complete = std::move(shared->handler);
            shared->guard.reset();
            std::move(complete)(std::move(value));
          });
        }));
      },
      token, std::move(executor), std::move(start));
}

// asyncCallback for a coroutine: resumes the awaiting task on its own executor.
// Pass `start` as a named object when it owns anything: g++ 12 destroys a
// temporary argument of a co_await expression twice.
template <class T, class Start>
asio::awaitable<T> awaitCallback(Start start) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asyncCallback<T>(std::move(executor), std::move(start), asio::use_awaitable);
}

}  // namespace platform
