/*
 * Turns a socket path into a D-Bus address and opens an sd-bus connection to it, reporting
 * failures as POSIX errors.
 */
#include "platform/dbus/SdBus_linux.h"

#include <cstdio>

namespace platform::sdbus {

std::string unixSocketAddress(const std::filesystem::path& socket) {
  std::string out = "unix:path=";
  // Unsigned bytes keep values above 127 from being sign-extended by the hex format. A space
  // becomes %20, which with its terminator fills the four-byte buffer.
  for (const unsigned char c : socket.string()) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

Result<BusPtr> connect(const std::filesystem::path& socket, Peer peer) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return fail(posixError(-r, "sd_bus_new"));
  BusPtr bus(raw);
  const std::string address = unixSocketAddress(socket);
  r = sd_bus_set_address(bus.get(), address.c_str());
  // Each step runs only if the one before succeeded, so r keeps the first failure. Only a bus
  // client sends the Hello call, which a direct peer does not expect.
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), peer == Peer::bus ? 1 : 0);
  if (r >= 0) r = sd_bus_start(bus.get());
  if (r < 0) return fail(posixError(-r, "connecting to " + socket.string()));
  return bus;
}

}  // namespace platform::sdbus
