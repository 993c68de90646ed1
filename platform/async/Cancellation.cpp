/*
 * Builds the cancellation error afresh on each call from the header's domain and code.
 */
#include "platform/async/Cancellation.h"

#include <string>

namespace platform {

Error cancellationError() {
  return Error{std::string(kCancellationErrorDomain), kCancellationErrorCode,
               "the task was cancelled"};
}

}  // namespace platform
