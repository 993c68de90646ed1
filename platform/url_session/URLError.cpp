/*
 * Makes URL-loading errors, returned as values or thrown inside an ErrorException.
 */
#include "platform/url_session/URLError.h"

namespace platform {

Error URLError::error(Code code, std::string description) {
  // A string_view converts to std::string only explicitly.
  return Error{std::string(kURLErrorDomain), code, std::move(description)};
}

void throwURLError(URLError::Code code, std::string description) {
  throw ErrorException(URLError::error(code, std::move(description)));
}

}  // namespace platform
