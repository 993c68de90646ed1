// Any bytes as registration.json: decoding never crashes or throws, and whatever
// decodes is written back compactly and reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner_setup/RegistrationState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = runner_setup::decodeRegistrationState(bytes);
  if (!decoded) {
    if (decoded.error().domain != runner_setup::kDecodingErrorDomain) __builtin_trap();
    return 0;
  }
  auto encoded = runner_setup::encodeRegistrationState(*decoded);
  if (!encoded) __builtin_trap();  // decoded text is valid UTF-8, so it must encode
  if (encoded->find('\n') != std::string::npos) __builtin_trap();
  auto again = runner_setup::decodeRegistrationState(*encoded);
  if (!again || !(*again == *decoded)) __builtin_trap();
  return 0;
}
