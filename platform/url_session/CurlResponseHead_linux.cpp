/*
 * Builds the session's response head from what libcurl holds after a header block has arrived:
 * status, effective URL, expected length and media type. Headers are read through
 * curl_easy_header, where a missing header is an ordinary result and other codes become errors.
 * The length takes a second look at the raw header to tell an oversized value from an unknown one.
 */
#include "platform/url_session/CurlResponseHead_linux.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/url_session/CurlCheck_linux.h"
#include "platform/url_session/URLError.h"

namespace platform {
namespace {

// Strips spaces and tabs alone. The result is a view into the caller's text and must not outlive
// it.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// CURLHcode has no curlFailure overload, so the code appears as a number in the description.
Failure headerFailure(const char* name, CURLHcode code) {
  return fail(URLError::error(URLError::unknown, std::string("curl_easy_header(") + name +
                                                     "): error " + std::to_string(code)));
}

// The advertised length of the block that `easy` has just received. A length too
// large to represent is more than any limit, never unknown (libcurl reads it as
// unknown and goes on to the connection's end).
Result<std::int64_t> advertisedLength(CURL* easy) {
  curl_header* header = nullptr;
  // Visits repeated Content-Length headers one by one, since an oversized value may stand in any
  // of them.
  for (size_t index = 0;; ++index) {
    // The request index -1 selects the last request, so after a redirect the earlier responses are
    // not read.
    const CURLHcode found =
        curl_easy_header(easy, "Content-Length", index, CURLH_HEADER, -1, &header);
    if (found == CURLHE_MISSING || found == CURLHE_NOHEADERS) break;
    if (found != CURLHE_OK) return headerFailure("Content-Length", found);
    const std::string_view value = trimmed(header->value);
    std::int64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      // Checks before multiplying, so the sum cannot overflow. With 922337203685477580 so far, a
      // next digit of 7 just fits the maximum, while 8 lowers the bound to 922337203685477579 and
      // returns the maximum.
      if (length > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
        return std::numeric_limits<std::int64_t>::max();
      length = length * 10 + (c - '0');
    }
    if (index + 1 >= header->amount) break;
  }
  // The digits parsed above serve just to detect overflow; the length returned is libcurl's own,
  // with -1 for unknown.
  curl_off_t advertised = -1;
  if (auto failure =
          curlFailure(curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &advertised),
                      "CURLINFO_CONTENT_LENGTH_DOWNLOAD_T")) {
    return fail(std::move(*failure));
  }
  return std::int64_t{advertised < 0 ? -1 : advertised};
}

// Drops the parameters and lowers the case: "Text/HTML; charset=utf-8" gives "text/html", and
// ";q=1" gives nothing.
std::optional<std::string> mediaType(std::string_view value) {
  value = trimmed(value.substr(0, value.find(';')));
  if (value.empty()) return std::nullopt;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

// The outer Result carries a failed lookup, the inner optional an absent header. For a repeated
// header, index 0 takes the first.
Result<std::optional<std::string>> curlHeaderValue(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  const CURLHcode found = curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header);
  if (found == CURLHE_MISSING || found == CURLHE_NOHEADERS) return std::optional<std::string>();
  if (found != CURLHE_OK) return headerFailure(name, found);
  // Copied, because a later curl_easy_header call on the handle may overwrite libcurl's struct.
  return std::optional<std::string>(header->value);
}

Result<HTTPURLResponse> curlResponseHead(CURL* easy, long status) {
  HTTPURLResponse head;
  head.statusCode = status;
  char* url = nullptr;
  if (auto failure = curlFailure(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url),
                                 "CURLINFO_EFFECTIVE_URL")) {
    return fail(std::move(*failure));
  }
  if (url != nullptr) head.url = url;
  auto length = advertisedLength(easy);
  if (!length) return fail(length.error());
  head.expectedContentLength = *length;
  auto contentType = curlHeaderValue(easy, "Content-Type");
  if (!contentType) return fail(contentType.error());
  // Without a Content-Type header mimeType keeps its default.
  if (*contentType) head.mimeType = mediaType(**contentType);
  return head;
}

}  // namespace platform
