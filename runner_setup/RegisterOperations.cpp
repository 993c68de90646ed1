#include <chrono>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/CallbackBridge.h"
#include "platform/async/ContinuousClock.h"
#include "platform/async/MainLoop.h"
#include "runner_setup/RunnerSetup.h"

namespace runner_setup {
namespace {

namespace Status = platform::LoginItemStatus;

// EPERM: a replacement the service refused as not permitted.
constexpr long kNotPermittedCode = 1;
constexpr std::chrono::seconds kRetryPause{1};

bool reportsNoRegistration(long status) {
  return status == Status::notRegistered || status == Status::notFound;
}

// The conditions in this order, each tested only when the ones before held: the
// status is read only for a not-permitted refusal of a replacement.
bool earnsSecondAttempt(bool replacing, const platform::Error& error,
                        platform::LoginItemService& service) {
  if (!replacing) return false;
  if (error.domain != platform::kSMAppServiceErrorDomain &&
      error.domain != platform::kPOSIXErrorDomain) {
    return false;
  }
  if (error.code != kNotPermittedCode) return false;
  return reportsNoRegistration(service.status());
}

// Hands the bridge's callback to the service as its completion handler.
struct StartUnregister {
  std::shared_ptr<platform::LoginItemService> service;
  void operator()(platform::BridgeCallback<std::optional<platform::Error>> done) const {
    service->unregisterWithCompletionHandler(std::move(done));
  }
};

}  // namespace

asio::awaitable<void> RunnerSetupDelegate::register_(
    std::shared_ptr<platform::LoginItemService> service, bool replacing) {
  platform::Result<void> first = service->registerAndReturnError();
  if (first) co_return;
  const platform::Error error = first.error();
  if (!earnsSecondAttempt(replacing, error, *service)) throw platform::ErrorException(error);

  // A terminal cancellation of the pass ends the pause with the cancellation error.
  co_await platform::pauseOnContinuousClock(kRetryPause);
  if (!reportsNoRegistration(service->status())) throw platform::ErrorException(error);

  platform::orThrow(service->registerAndReturnError());
}

asio::awaitable<void> RunnerSetupDelegate::unregister(
    std::shared_ptr<platform::LoginItemService> service) {
  using Outcome = std::optional<platform::Error>;
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such a
  // temporary twice.
  StartUnregister start{service};
  Outcome error =
      co_await platform::asyncCallback<Outcome>(executor, std::move(start), asio::use_awaitable);
  if (error && !reportsNoRegistration(service->status())) {
    throw platform::ErrorException(std::move(*error));
  }
  co_await platform::mainQueueTurn(executor);
}

}  // namespace runner_setup
