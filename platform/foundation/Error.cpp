#include "platform/foundation/Error.h"

#include <cstring>
#include <utility>

namespace platform {

Error posixError(int errnoValue, std::string_view context) {
  std::string description(context);
  if (!description.empty()) description += ": ";
  description += std::strerror(errnoValue);
  return Error{std::string(kPOSIXErrorDomain), errnoValue, std::move(description)};
}

ErrorException::ErrorException(Error error)
    : error_(std::move(error)),
      what_(error_.domain + " code " + std::to_string(error_.code) +
            (error_.description.empty() ? "" : " (" + error_.description + ")")) {}

}  // namespace platform
