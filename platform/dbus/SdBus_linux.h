#pragma once

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/Result.h"

// The sd-bus helpers of the Linux implementations that talk D-Bus: handles that free
// themselves, one way to make a call and read its failure, and a connection to a
// unix socket.
namespace platform::sdbus {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// An sd_bus_error that frees itself.
class BusError final {
 public:
  BusError() = default;
  BusError(BusError&& other) noexcept : error_(other.error_) { other.error_ = SD_BUS_ERROR_NULL; }
  BusError& operator=(BusError&& other) noexcept {
    if (this != &other) {
      sd_bus_error_free(&error_);
      error_ = other.error_;
      other.error_ = SD_BUS_ERROR_NULL;
    }
    return *this;
  }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  const sd_bus_error* get() const { return &error_; }
  bool isSet() const { return sd_bus_error_is_set(&error_) != 0; }
  bool has(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Where a method call goes: a peer's name, one of its objects, an interface of it.
struct BusObject {
  const char* destination;
  const char* path;
  const char* interface;
};

// The outcome of one call: the reply, or sd-bus's negative errno with the D-Bus
// error the peer answered with, if any. Every call goes through callMethod, call
// or getProperty below, so that a failure is read in one way everywhere.
struct BusReply {
  int result = 0;
  BusError error;
  MessagePtr message;

  explicit operator bool() const { return result >= 0; }
  // The failure's errno: the one sd-bus maps the D-Bus error's name to, else its
  // own; EIO if neither says.
  int errnoValue() const {
    int value = error.isSet() ? sd_bus_error_get_errno(error.get()) : -result;
    if (value <= 0) value = result < 0 ? -result : EIO;
    return value;
  }
  // The D-Bus error's name and message, or the errno's text.
  std::string describe() const {
    if (!error.isSet()) return std::strerror(-result);
    std::string text = error.get()->name;
    if (error.get()->message != nullptr) text += std::string(": ") + error.get()->message;
    return text;
  }
};

template <class... Args>
BusReply callMethod(sd_bus* bus, const BusObject& object, const char* method, const char* types,
                    Args... args) {
  BusReply reply;
  sd_bus_message* raw = nullptr;
  reply.result = sd_bus_call_method(bus, object.destination, object.path, object.interface, method,
                                    reply.error.get(), &raw, types, args...);
  reply.message.reset(raw);
  return reply;
}

// Sends a message built with sd_bus_message_new_method_call; `timeout` in µs, 0
// for the bus's own.
inline BusReply call(sd_bus* bus, sd_bus_message* message, std::uint64_t timeout = 0) {
  BusReply reply;
  sd_bus_message* raw = nullptr;
  reply.result = sd_bus_call(bus, message, timeout, reply.error.get(), &raw);
  reply.message.reset(raw);
  return reply;
}

// A property of `object` of D-Bus type `type`, to read from the reply's message.
inline BusReply getProperty(sd_bus* bus, const BusObject& object, const char* property,
                            const char* type) {
  BusReply reply;
  sd_bus_message* raw = nullptr;
  reply.result = sd_bus_get_property(bus, object.destination, object.path, object.interface,
                                     property, reply.error.get(), &raw, type);
  reply.message.reset(raw);
  return reply;
}

// The D-Bus address of a unix socket: every byte outside a small safe set is
// percent-escaped.
std::string unixSocketAddress(const std::filesystem::path& socket);

// A started connection to the unix socket `socket`: to a bus (a bus client, which
// says Hello) or to a peer that is no bus (no Hello). Fails in NSPOSIXErrorDomain
// with sd-bus's errno.
enum class Peer { bus, direct };
Result<BusPtr> connect(const std::filesystem::path& socket, Peer peer);

}  // namespace platform::sdbus
