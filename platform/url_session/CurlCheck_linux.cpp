/*
 * Turns libcurl's result codes into the session's Error values. errorFromCurl handles the code
 * that ended a transfer, using a table and one case that depends on how far the connection got.
 * The curlFailure overloads handle single API calls, one for each of libcurl's code types, and
 * share callError for the wording. errorFromCurl itself uses curlFailure for the query it makes.
 */
#include "platform/url_session/CurlCheck_linux.h"

#include <string>

#include "platform/url_session/URLError.h"

namespace platform {
namespace {

// One row pairs a transfer code with the session code that callers see; several libcurl codes may
// share a session code.
struct CurlMapping {
  CURLcode curl;
  URLError::Code url;
};

// Everything else reads as URLError::unknown.
constexpr CurlMapping kCurlErrors[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, URLError::unsupportedURL},
    {CURLE_URL_MALFORMAT, URLError::badURL},
    {CURLE_COULDNT_RESOLVE_PROXY, URLError::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, URLError::cannotFindHost},
    {CURLE_COULDNT_CONNECT, URLError::cannotConnectToHost},
    {CURLE_OPERATION_TIMEDOUT, URLError::timedOut},
    {CURLE_SEND_ERROR, URLError::networkConnectionLost},
    {CURLE_RECV_ERROR, URLError::networkConnectionLost},
    {CURLE_PARTIAL_FILE, URLError::networkConnectionLost},
    {CURLE_GOT_NOTHING, URLError::networkConnectionLost},
    {CURLE_TOO_MANY_REDIRECTS, URLError::httpTooManyRedirects},
    {CURLE_WEIRD_SERVER_REPLY, URLError::badServerResponse},
    {CURLE_BAD_CONTENT_ENCODING, URLError::cannotDecodeRawData},
    {CURLE_FILESIZE_EXCEEDED, URLError::dataLengthExceedsMaximum},
    {CURLE_SSL_CONNECT_ERROR, URLError::secureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, URLError::secureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, URLError::secureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, URLError::secureConnectionFailed},
    {CURLE_SSL_CIPHER, URLError::secureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, URLError::secureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, URLError::secureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, URLError::serverCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, URLError::serverCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, URLError::serverCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, URLError::serverCertificateUntrusted},
    {CURLE_ABORTED_BY_CALLBACK, URLError::cancelled},
};

// Puts the call's name before libcurl's text, as in "CURLINFO_HTTP_VERSION: " and then the reason,
// so the description tells which call failed.
Error callError(URLError::Code code, std::string_view call, const char* text) {
  std::string description(call);
  description += ": ";
  description += text;
  return URLError::error(code, std::move(description));
}

}  // namespace

Error errorFromCurl(CURL* easy, CURLcode code, std::string_view detail) {
  URLError::Code mapped = URLError::unknown;
  // The loop runs to the end without a break. Each libcurl code is listed once, so row order has
  // no effect; with a duplicate, the last row would win.
  for (const auto& mapping : kCurlErrors) {
    if (mapping.curl == code) mapped = mapping.url;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // A reply read as HTTP/0.9 (an HTTP/2 server's first frame, for instance)
    // comes after the TLS handshake; a scheme other than https is refused before.
    curl_off_t handshakeDone = 0;
    // If the query itself fails, its error is returned in place of the transfer's.
    if (auto failure =
            curlFailure(curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone),
                        "CURLINFO_APPCONNECT_TIME_T")) {
      return std::move(*failure);
    }
    // The time stays zero until a TLS handshake has completed, so a positive value means that a
    // server was reached and its reply was the problem.
    if (handshakeDone > 0) mapped = URLError::badServerResponse;
  }
  std::string description = curl_easy_strerror(code);
  // Without detail the description is libcurl's text alone, with no trailing colon.
  if (!detail.empty()) {
    description += ": ";
    description += detail;
  }
  return URLError::error(mapped, std::move(description));
}

// The success value gives nullopt, so callers can test the result in an if and return the error
// from inside it.
std::optional<Error> curlFailure(CURLcode code, std::string_view call) {
  if (code == CURLE_OK) return std::nullopt;
  return callError(URLError::unknown, call, curl_easy_strerror(code));
}

std::optional<Error> curlFailure(CURLMcode code, std::string_view call) {
  if (code == CURLM_OK) return std::nullopt;
  return callError(URLError::unknown, call, curl_multi_strerror(code));
}

// The code types number their errors independently, so each overload must use the strerror
// function of its own type.
std::optional<Error> curlFailure(CURLSHcode code, std::string_view call) {
  if (code == CURLSHE_OK) return std::nullopt;
  return callError(URLError::unknown, call, curl_share_strerror(code));
}

std::optional<Error> curlFailure(CURLUcode code, std::string_view call) {
  if (code == CURLUE_OK) return std::nullopt;
  // Anything but success is an error here, including codes for a part the URL lacks, such as
  // CURLUE_NO_QUERY.
  return callError(code == CURLUE_UNSUPPORTED_SCHEME ? URLError::unsupportedURL : URLError::badURL,
                   call, curl_url_strerror(code));
}

}  // namespace platform
