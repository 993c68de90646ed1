#pragma once

#include <string_view>

#include "platform/foundation/Error.h"

namespace platform {

// What an operation fails with when the task that runs it is cancelled
// (docs/errors.md).
inline constexpr std::string_view kCancellationErrorDomain = "Tavro.CancellationError";
inline constexpr long kCancellationErrorCode = 1;

Error cancellationError();

}  // namespace platform
