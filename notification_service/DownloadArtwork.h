#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "platform/notifications/UNNotificationAttachment.h"
#include "platform/types/UTType.h"
#include "platform/url/URL.h"
#include "platform/url_session/URLSession.h"

namespace artwork {

// The session every artwork download uses: ephemeral, 8 s of silence and 12 s in
// all at most, no cookies set on requests.
platform::URLSessionConfiguration artworkSessionConfiguration();

// The download that NotificationService::downloadArtwork runs with
// artworkSessionConfiguration(). Tests give their own configuration, to trust
// their server's certificate and to shorten the time limits.
asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> downloadArtwork(
    platform::URLSessionConfiguration configuration, platform::URL from,
    platform::UTType expectedType);

}  // namespace artwork
