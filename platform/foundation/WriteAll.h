#pragma once

#include <string_view>

namespace platform {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR. Returns
// false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view bytes);

}  // namespace platform
