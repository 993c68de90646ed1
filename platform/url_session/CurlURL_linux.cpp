/*
 * Builds a libcurl URL handle from the separate parts of a parsed URL; the first part refused ends
 * the work with an exception.
 */
#include "platform/url_session/CurlURL_linux.h"

#include <memory>
#include <string>

#include "platform/url_session/CurlCheck_linux.h"
#include "platform/url_session/URLError.h"

namespace platform {
namespace {

// Frees the partly filled handle when a setPart call throws.
struct CurlURLDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Flags of 0 leave out CURLU_URLENCODE, so a path's %20 is not encoded again to %2520.
void setPart(CURLU* handle, CURLUPart part, const char* name, const std::string& value) {
  if (auto failure = curlFailure(curl_url_set(handle, part, value.c_str(), 0), name))
    throw ErrorException(std::move(*failure));
}

}  // namespace

CURLU* curlURLFrom(const URL& url) {
  if (url.user() || url.password() || !url.scheme() || !url.percentEncodedHost()) {
    throw ErrorException(
        URLError::error(URLError::badURL, "not an absolute URL without credentials"));
  }
  std::unique_ptr<CURLU, CurlURLDeleter> handle(curl_url());
  if (handle == nullptr)
    throw ErrorException(URLError::error(URLError::unknown, "curl_url failed"));
  const std::string path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
  setPart(handle.get(), CURLUPART_SCHEME, "CURLUPART_SCHEME", *url.scheme());
  setPart(handle.get(), CURLUPART_HOST, "CURLUPART_HOST", *url.percentEncodedHost());
  // Without a port the part stays unset, and libcurl takes the scheme's default, 443 for https.
  if (url.port()) setPart(handle.get(), CURLUPART_PORT, "CURLUPART_PORT", *url.port());
  setPart(handle.get(), CURLUPART_PATH, "CURLUPART_PATH", path);
  if (url.percentEncodedQuery())
    setPart(handle.get(), CURLUPART_QUERY, "CURLUPART_QUERY", *url.percentEncodedQuery());
  // Only a complete handle leaves the unique_ptr; from here the caller owns it.
  return handle.release();
}

}  // namespace platform
