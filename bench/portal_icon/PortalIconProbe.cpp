// portal_icon_probe FILE: makes the portal's icon of FILE once and prints how long
// that took in milliseconds and the icon's size in bytes (-1 when there is none).
// A process of its own, so that its peak memory is the icon's and the libraries'.
#include <chrono>
#include <cstdio>

#include "platform/notifications/PortalIcon_linux.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: portal_icon_probe FILE\n", stderr);
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto icon = platform::portalIconBytes(argv[1]);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  std::printf("%.1f %ld\n", took.count(), icon ? static_cast<long>(icon->size()) : -1L);
  return 0;
}
