#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// A random (version 4, RFC 4122) 128-bit identifier.
class UUID final {
 public:
  // 122 random bits from the kernel's generator (getrandom). The process aborts if
  // the kernel cannot give them, since no identifier would then be unique.
  UUID();

  // Upper-case hex with hyphens: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID& a, const UUID& b) = default;

 private:
  std::array<std::uint8_t, 16> bytes_;
};

}  // namespace platform
