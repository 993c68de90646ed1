#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/notifications/UNNotificationAttachment.h"
#include "platform/types/UTType.h"
#include "platform/url/URL.h"
#include "platform/url_session/URLSession.h"

namespace artwork {

// The session every artwork download uses: ephemeral, 8 s of silence and 12 s in
// all at most, no cookies set on requests.
platform::URLSessionConfiguration artworkSessionConfiguration();

// The checks of the final response's head, in their order: the preferred filename
// extension of the response's type when all of them pass. Throws ErrorException
// with cannotDecodeContentData (NSURLErrorDomain) at the first that fails.
std::string checkedArtworkExtension(const platform::HTTPURLResponse& response,
                                    const platform::UTType& expectedType);

// The download that NotificationService::downloadArtwork runs with
// artworkSessionConfiguration(). Tests give their own configuration, to trust
// their server's certificate and to shorten the time limits.
asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> downloadArtwork(
    platform::URLSessionConfiguration configuration, platform::URL from,
    platform::UTType expectedType);

}  // namespace artwork
