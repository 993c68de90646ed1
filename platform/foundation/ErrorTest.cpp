/*
 * Throws one exception per table row, catches it as std::exception and checks the Error that
 * errorFromException makes of it. The conversion sees only the base reference, so it has to find
 * the dynamic type itself. Rows that land in the POSIX domain must also keep the what() text in
 * their description.
 */
#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace {

// What a task's edge makes of each kind of exception: errno is kept wherever the
// exception carries one, and only a failed allocation reads as out of memory.
TEST(ErrorFromException, KeepsTheErrnoAndTheErrorItCarries) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string_view domain;
    long code;
  };
  const Row rows[] = {
      {"filesystem_error",
       [] {
         // This code belongs to the generic category, the next row's to the system category; both
         // must keep their errno value.
         throw std::filesystem::filesystem_error(
             "opening", "/nowhere", std::make_error_code(std::errc::permission_denied));
       },
       kPOSIXErrorDomain, EACCES},
      {"system_error of the system category",
       [] { throw std::system_error(ENOSPC, std::system_category(), "writing"); },
       kPOSIXErrorDomain, ENOSPC},
      {"system_error of another category",
       [] { throw std::future_error(std::future_errc::broken_promise); }, kPOSIXErrorDomain, EIO},
      {"bad_alloc", [] { throw std::bad_alloc(); }, kPOSIXErrorDomain, ENOMEM},
      {"ErrorException",
       [] {
         throw ErrorException(Error{"Some.Domain", 7, "why"});
       },
       "Some.Domain", 7},
      {"runtime_error", [] { throw std::runtime_error("odd"); }, kPOSIXErrorDomain, EIO},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      // Reached only when raise() returns. Without it a row that throws nothing would pass, as the
      // expectations all sit in the handler.
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& e) {
      const Error error = errorFromException(e);
      EXPECT_EQ(error.domain, row.domain);
      EXPECT_EQ(error.code, row.code) << error.description;
      if (row.domain == kPOSIXErrorDomain) {
        EXPECT_NE(error.description.find(e.what()), std::string::npos) << error.description;
      }
    }
  }
}

}  // namespace
}  // namespace platform
