#pragma once

#include <chrono>
#include <optional>

namespace platform {

// How long ago the TCP connection behind `fd` last received data (any byte, also
// one that its reader has not taken yet); absent when it has received none or is
// not a TCP socket. Read from the kernel's connection state, without touching the
// socket's data.
std::optional<std::chrono::milliseconds> sinceDataLastReceived(int fd);

}  // namespace platform
