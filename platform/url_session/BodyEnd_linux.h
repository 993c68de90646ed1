#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"

namespace platform {

// How the end of a response's body is marked, as the final HTTP/1.x head
// announces it. libcurl 7.88 reports a connection that ends without a TLS
// close_notify as a body that ended, so the session checks what the framing
// promised itself.
enum class BodyFraming {
  none,             // a status without a body (204, 304)
  length,           // Content-Length, which libcurl holds the body to
  chunked,          // HTTP/1.1 chunked, which libcurl holds to its last chunk
  connectionClose,  // neither: the end is the TLS close_notify
};

// What the body's end must be checked against, from the final head of status
// `status` that `easy` has just received. Fails (URLError::unknown, naming the
// call) when libcurl cannot tell, and with URLError::badServerResponse when the
// response came in another version than HTTP/1.x: the session asks for HTTP/1.1
// alone, and no other version's end is checked here.
struct BodyEnd {
  BodyFraming framing = BodyFraming::none;
  std::int64_t length = -1;  // for BodyFraming::length
};
Result<BodyEnd> curlBodyEnd(CURL* easy, long status);

// Why a body that libcurl reports complete is not, or nothing: a length that was
// not met, or a connection that ended without close_notify where that close was
// the end. URLError::networkConnectionLost.
std::optional<Error> unfinishedBody(const BodyEnd& end, std::uint64_t received,
                                    bool closeNotifyReceived);

// The CURLOPT_SSL_CTX_FUNCTION of a request: sets `*closeNotify` (a bool, which
// must outlive the connection) once the server's close_notify alert has arrived
// on the connection whose TLS context this is. OpenSSL only; another TLS library
// fails the request.
CURLcode watchForCloseNotify(CURL* easy, void* sslContext, void* closeNotify);

}  // namespace platform
