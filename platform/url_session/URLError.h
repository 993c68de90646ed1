#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace platform {

// The URL-loading errors, with the platform's own numbering so that an error
// reads the same here as on the system the design names.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

struct URLError {
  enum Code : long {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  static Error error(Code code, std::string description = {});
};

// The throwing form of URLError::error, for code that reports failures as exceptions.
[[noreturn]] void throwURLError(URLError::Code code, std::string description = {});

}  // namespace platform
