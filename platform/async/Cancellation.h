#pragma once

#include <string_view>

#include "platform/foundation/Error.h"

namespace platform {

// What an operation fails with when the task that runs it is cancelled
// (docs/errors.md). It stands in for the language runtime's own cancellation
// error, which belongs to no product, so its domain names none.
inline constexpr std::string_view kCancellationErrorDomain = "platform.CancellationError";
inline constexpr long kCancellationErrorCode = 1;

Error cancellationError();

}  // namespace platform
