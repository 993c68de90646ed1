#pragma once

#include <curl/curl.h>

#include "platform/url/URL.h"

namespace platform {

// A URL for libcurl made of the parts that URL::fromString found, so that the
// request goes exactly where the checked URL points: libcurl never parses the
// string again. Credentials are never sent. The caller frees it with
// curl_url_cleanup. Throws ErrorException: badURL for a URL that is not absolute,
// carries user information or has a part libcurl refuses (unsupportedURL for its
// scheme), unknown when libcurl has no memory for it.
CURLU* curlURLFrom(const URL& url);

}  // namespace platform
