#pragma once

#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "platform/foundation/Error.h"

namespace platform {

// The session's error for the transfer of `easy`, which libcurl ended with
// `code`: the one table of docs/errors.md, URLError::unknown for a code it does not
// list. CURLE_UNSUPPORTED_PROTOCOL is unsupportedURL for a scheme refused before
// any connection, and badServerResponse for a reply that is not HTTP/1.x. The
// description is libcurl's text for the code, then `detail` (its error buffer).
Error errorFromCurl(CURL* easy, CURLcode code, std::string_view detail);

// Every call of libcurl that can fail goes through one of these: none when `code`
// is success, else the error that ends the transfer or the operation, with `call`
// (the function, or the option it was setting) and libcurl's text in its
// description. A failing call is URLError::unknown, except a URL part, which is
// badURL (unsupportedURL for its scheme).
std::optional<Error> curlFailure(CURLcode code, std::string_view call);
std::optional<Error> curlFailure(CURLMcode code, std::string_view call);
std::optional<Error> curlFailure(CURLSHcode code, std::string_view call);
std::optional<Error> curlFailure(CURLUcode code, std::string_view call);

}  // namespace platform
