/*
 * Asks the kernel for a socket's TCP state and turns its receive timer into a duration.
 */
#include "platform/url_session/SocketActivity_linux.h"

// The kernel's own struct: the C library's copy stops before tcpi_bytes_received.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

std::optional<std::chrono::milliseconds> sinceDataLastReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  constexpr std::size_t kWithBytesReceived =
      offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  // An older kernel fills in less of the struct and shortens length; with no bytes received, the
  // timer measures no data.
  if (length < kWithBytesReceived || info.tcpi_bytes_received == 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace platform
