#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {

// An error as the setup app and the extension pass it on: a domain and a code are
// all that identifies it (and all that is logged of it); the description is for
// people reading test output and is never part of the identity.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain == b.domain && a.code == b.code;
  }
};

// Domains the Linux layer gives; docs/errors.md lists every domain and code.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An errno value in the POSIX domain, with strerror and the given context in the description.
Error posixError(int errnoValue, std::string_view context);

// The form an Error takes when an asynchronous operation fails: coroutines throw
// it, and the one place that spawns the task catches it.
class ErrorException final : public std::exception {
 public:
  explicit ErrorException(Error error);
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

// The throwing form of posixError, for code that reports failures as exceptions.
[[noreturn]] void throwPOSIXError(int errnoValue, std::string_view context);

// The Error an exception caught at a task's edge stands for: an ErrorException's
// own; a std::system_error's errno (std::filesystem::filesystem_error included) in
// the POSIX domain when its category is errno's; ENOMEM for std::bad_alloc; EIO for
// anything else. The description keeps the exception's what().
Error errorFromException(const std::exception& exception);

}  // namespace platform
