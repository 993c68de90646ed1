#include "platform/application/PlatformWords.h"

namespace platform {

// A Linux app may live anywhere it was unpacked or installed; what mends a broken
// installation is installing it again.
const PlatformWords& platformWords() {
  static constexpr PlatformWords words{"this computer", "again"};
  return words;
}

}  // namespace platform
