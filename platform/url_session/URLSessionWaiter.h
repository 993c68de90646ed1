#pragma once

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <utility>

namespace platform {

// A suspended reader, type-erased (asio 1.22 has no any_completion_handler).
class URLSessionWaiter {
 public:
  virtual ~URLSessionWaiter() = default;
  virtual void complete() = 0;
};

template <class Handler>
class URLSessionWaiterFor final : public URLSessionWaiter {
 public:
  explicit URLSessionWaiterFor(Handler handler)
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

}  // namespace platform
