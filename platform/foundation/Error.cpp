/*
 * Builds Error values from errno and turns them into exceptions and back. throwPOSIXError wraps an
 * Error in an ErrorException, and errorFromException takes it out again unchanged or finds the
 * nearest errno for other exceptions.
 */
#include "platform/foundation/Error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace platform {

Error posixError(int errnoValue, std::string_view context) {
  std::string description(context);
  // ENOENT with the context "a" gives "a: No such file or directory"; without a context the
  // separator is left out.
  if (!description.empty()) description += ": ";
  description += std::strerror(errnoValue);
  return Error{std::string(kPOSIXErrorDomain), errnoValue, std::move(description)};
}

// what_ is built from error_, not from the moved-from parameter, so error_ must stay declared
// before it.
ErrorException::ErrorException(Error error)
    : error_(std::move(error)),
      what_(error_.domain + " code " + std::to_string(error_.code) +
            (error_.description.empty() ? "" : " (" + error_.description + ")")) {}

void throwPOSIXError(int errnoValue, std::string_view context) {
  throw ErrorException(posixError(errnoValue, context));
}

Error errorFromException(const std::exception& exception) {
  if (const auto* error = dynamic_cast<const ErrorException*>(&exception)) return error->error();
  if (const auto* system = dynamic_cast<const std::system_error*>(&exception)) {
    const std::error_category& category = system->code().category();
    const int value = system->code().value();
    // A value is an errno only in these two categories; one from another category, or one that is
    // not positive, falls through to EIO.
    if ((category == std::generic_category() || category == std::system_category()) && value > 0)
      return posixError(value, exception.what());
  }
  if (dynamic_cast<const std::bad_alloc*>(&exception) != nullptr)
    return posixError(ENOMEM, exception.what());
  return posixError(EIO, exception.what());
}

}  // namespace platform
