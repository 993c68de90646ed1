#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "platform/foundation/Result.h"
#include "platform/url_session/URLSession.h"

namespace platform {

// The value of header `name` in the block that `easy` has just received; none
// when the block has no such header. Fails (URLError::unknown) when libcurl
// cannot tell.
Result<std::optional<std::string>> curlHeaderValue(CURL* easy, const char* name);

// The final head, of status `status`, from the block that `easy` has just
// received. Fails (URLError::unknown, naming the call) when libcurl cannot give a part of it.
Result<HTTPURLResponse> curlResponseHead(CURL* easy, long status);

}  // namespace platform
