/*
 * Decides whether a response body that ended is really whole. watchForCloseNotify hooks into the
 * TLS context before the transfer and records the server's closing alert in the caller's flag.
 * Once the final head is in, curlBodyEnd works out how the body's end is marked, and
 * unfinishedBody later weighs that against the bytes received and the flag.
 */
#include "platform/url_session/BodyEnd_linux.h"

#include <openssl/ssl.h>

#include <cctype>
#include <string>

#include "platform/url_session/CurlCheck_linux.h"
#include "platform/url_session/CurlResponseHead_linux.h"
#include "platform/url_session/URLError.h"

namespace platform {
namespace {

// Where a TLS context keeps the flag of watchForCloseNotify.
int closeNotifyIndex() {
  // The static allocates one slot number for the whole process, shared by all contexts. It is
  // negative when OpenSSL could not allocate it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this for many handshake and alert events. SSL_CB_READ_ALERT combines two bits, so
// both must be set; testing for either one would let sent alerts through.
void onTlsInfo(const SSL* ssl, int where, int value) {
  // For an alert, the value is its level and description.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
    return;
  if (auto* received =
          static_cast<bool*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), closeNotifyIndex())))
    *received = true;
}

// Looks for a substring, so a list such as "gzip, Chunked" counts too.
bool namesChunked(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("chunked") != std::string::npos;
}

}  // namespace

Result<BodyEnd> curlBodyEnd(CURL* easy, long status) {
  long version = 0;
  if (auto failure = curlFailure(curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version),
                                 "CURLINFO_HTTP_VERSION")) {
    return fail(std::move(*failure));
  }
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) {
    return fail(
        URLError::error(URLError::badServerResponse,
                        "a response in another version than HTTP/1.x (CURLINFO_HTTP_VERSION " +
                            std::to_string(version) + "), whose end is not checked"));
  }
  // Comes before the length is read, because a 304 may carry the Content-Length of a body it does
  // not send.
  if (status == 204 || status == 304) return BodyEnd{BodyFraming::none, -1};
  // The length libcurl itself goes by: none when chunked, or too large to read.
  curl_off_t length = -1;
  if (auto failure =
          curlFailure(curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length),
                      "CURLINFO_CONTENT_LENGTH_DOWNLOAD_T")) {
    return fail(std::move(*failure));
  }
  auto coding = curlHeaderValue(easy, "Transfer-Encoding");
  if (!coding) return fail(coding.error());
  // Tested before the length, so chunked framing wins when both are announced.
  if (*coding && namesChunked(**coding)) return BodyEnd{BodyFraming::chunked, -1};
  // Zero is a real length: an empty body is checked like any other.
  if (length >= 0) return BodyEnd{BodyFraming::length, length};
  return BodyEnd{BodyFraming::connectionClose, -1};
}

std::optional<Error> unfinishedBody(const BodyEnd& end, std::uint64_t received,
                                    bool closeNotifyReceived) {
  switch (end.framing) {
    case BodyFraming::none:
    case BodyFraming::chunked:
      return std::nullopt;
    case BodyFraming::length:
      // Both a shortfall and a surplus fail. With a length of 1000 and 600 bytes received, the
      // error says "600 of its 1000 bytes". The cast relies on curlBodyEnd giving this framing
      // just for lengths of zero or more.
      if (received == static_cast<std::uint64_t>(end.length)) return std::nullopt;
      return URLError::error(URLError::networkConnectionLost,
                             "the body ended after " + std::to_string(received) + " of its " +
                                 std::to_string(end.length) + " bytes");
    case BodyFraming::connectionClose:
      if (closeNotifyReceived) return std::nullopt;
      return URLError::error(URLError::networkConnectionLost,
                             "the connection that delimits the body ended without a TLS "
                             "close_notify, so the body may have been cut");
  }
  // Each enumerator returns above; this serves a value outside the enum.
  return std::nullopt;
}

CURLcode watchForCloseNotify(CURL*, void* sslContext, void* closeNotify) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // The flag is stored before the callback is installed, so the callback finds it from its first
  // event.
  if (closeNotifyIndex() < 0 || SSL_CTX_set_ex_data(context, closeNotifyIndex(), closeNotify) != 1)
    return CURLE_OUT_OF_MEMORY;  // all that can make it fail
  SSL_CTX_set_info_callback(context, &onTlsInfo);
  return CURLE_OK;
}

}  // namespace platform
