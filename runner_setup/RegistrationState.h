#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"

// The setup app's record of its login item, and its codec. Kept free of asio and of
// the file system so that the fuzz target can build it alone.
namespace runner_setup {

enum class Phase { unregistering, registering };

struct Pending {
  std::string build;
  Phase phase = Phase::registering;

  friend bool operator==(const Pending&, const Pending&) = default;
};

struct RegistrationState {
  std::optional<std::string> registeredBuild;
  std::optional<Pending> pending;

  friend bool operator==(const RegistrationState&, const RegistrationState&) = default;
};

// The setup app's own failures, reported as platform errors in kRegistrationErrorDomain
// with the enumerator's value as the code.
enum class RegistrationError {
  missingBuild = 0,
  unknownServiceStatus = 1,
  registrationUnconfirmed = 2
};
inline constexpr std::string_view kRegistrationErrorDomain = "TavroRunnerSetup.RegistrationError";
platform::Error makeError(RegistrationError error);
// The throwing form of makeError, for code that reports failures as exceptions.
[[noreturn]] void throwRegistrationError(RegistrationError error);

// Why a registration.json could not be read (docs/errors.md).
inline constexpr std::string_view kDecodingErrorDomain = "TavroRunnerSetup.DecodingError";
namespace DecodingError {
inline constexpr long dataCorrupted = 0;  // empty, not JSON text, or larger than 1 MiB
inline constexpr long typeMismatch = 1;   // a value of the wrong JSON type
inline constexpr long keyNotFound = 2;    // a required member missing or null
inline constexpr long invalidValue = 3;   // a "phase" that is no known phase
}  // namespace DecodingError

// Why a record could not be written: a build that is not valid UTF-8.
inline constexpr std::string_view kEncodingErrorDomain = "TavroRunnerSetup.EncodingError";
namespace EncodingError {
inline constexpr long invalidValue = 0;
}  // namespace EncodingError

// Compact JSON, members in the order registeredBuild, pending; build, phase.
// Absent fields are left out. Fails only for text that is not valid UTF-8.
platform::Result<std::string> encodeRegistrationState(const RegistrationState& state);

// The reading rules of registration.json: top-level null members read as absent,
// unknown members are ignored, and anything else that does not fit fails with a
// kDecodingErrorDomain error. Never throws.
platform::Result<RegistrationState> decodeRegistrationState(std::string_view bytes);

std::string_view phaseName(Phase phase);

}  // namespace runner_setup
