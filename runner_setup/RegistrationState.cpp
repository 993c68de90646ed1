/*
 * Converts a RegistrationState to JSON text and back, and builds the errors of the setup app.
 * Encoding writes only the fields that are set. Decoding narrows step by step, from the bytes to
 * the top-level object to decodePending for the nested one, and returns at the first thing that
 * does not fit. Both directions use the same key and phase constants, so an encoded record reads
 * back as an equal one. Codec failures are returned as Results; only throwRegistrationError throws
 * by design.
 */
#include "runner_setup/RegistrationState.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace runner_setup {
namespace {

using Json = nlohmann::ordered_json;

// These names are the file format. If a top-level key were renamed, the member in existing files
// would count as unknown and be silently ignored; a renamed inner key would make their "pending"
// fail to decode.
constexpr char kRegisteredBuildKey[] = "registeredBuild";
constexpr char kPendingKey[] = "pending";
constexpr char kBuildKey[] = "build";
constexpr char kPhaseKey[] = "phase";
constexpr std::string_view kUnregistering = "unregistering";
constexpr std::string_view kRegistering = "registering";

platform::Failure decodingFailure(long code, std::string description) {
  return platform::fail(
      platform::Error{std::string(kDecodingErrorDomain), code, std::move(description)});
}

// Null when the object has no member of that key (a JSON null is a member).
const Json* member(const Json& object, const char* key) {
  // The returned pointer refers into `object` and is valid only while that lives unchanged.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Unlike at the top level, a null member here is an error, because a pending step needs both
// values. "build" is checked completely before "phase": {"build": 7} fails as a type mismatch, not
// for the missing phase.
platform::Result<Pending> decodePending(const Json& json) {
  if (!json.is_object())
    return decodingFailure(DecodingError::typeMismatch, "\"pending\" is not an object");
  const Json* build = member(json, kBuildKey);
  const Json* phase = member(json, kPhaseKey);
  if (build == nullptr || build->is_null())
    return decodingFailure(DecodingError::keyNotFound, "\"pending\" has no \"build\"");
  if (!build->is_string())
    return decodingFailure(DecodingError::typeMismatch, "\"build\" is not a string");
  if (phase == nullptr || phase->is_null())
    return decodingFailure(DecodingError::keyNotFound, "\"pending\" has no \"phase\"");
  if (!phase->is_string())
    return decodingFailure(DecodingError::typeMismatch, "\"phase\" is not a string");
  // The phase is preset to registering, so below only the other name needs an assignment.
  Pending pending{build->get<std::string>(), Phase::registering};
  // get_ref throws for a value that is not a string; the check above rules that out.
  const auto& name = phase->get_ref<const std::string&>();
  if (name == kUnregistering) {
    pending.phase = Phase::unregistering;
  } else if (name != kRegistering) {
    // Names must match exactly, including case. Guessing a phase could resume the wrong step.
    return decodingFailure(DecodingError::invalidValue, "unknown \"phase\"");
  }
  return pending;
}

}  // namespace

platform::Error makeError(RegistrationError error) {
  // The description stays empty; domain and code alone identify the error.
  return platform::Error{std::string(kRegistrationErrorDomain), static_cast<long>(error), {}};
}

void throwRegistrationError(RegistrationError error) {
  throw platform::ErrorException(makeError(error));
}

std::string_view phaseName(Phase phase) {
  // Whatever is not unregistering is written as registering, so a new phase needs a branch here
  // and in decodePending.
  return phase == Phase::unregistering ? kUnregistering : kRegistering;
}

platform::Result<std::string> encodeRegistrationState(const RegistrationState& state) {
  Json json = Json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // file.
  if (state.registeredBuild) json[kRegisteredBuildKey] = *state.registeredBuild;
  if (state.pending) {
    Json pending = Json::object();
    pending[kBuildKey] = state.pending->build;
    pending[kPhaseKey] = phaseName(state.pending->phase);
    json[kPendingKey] = std::move(pending);
  }
  // Invalid UTF-8 is noticed only here: assigning a string does not check it, dump() does and
  // throws.
  try {
    return json.dump();
  } catch (const Json::exception& e) {
    return platform::fail(
        platform::Error{std::string(kEncodingErrorDomain), EncodingError::invalidValue, e.what()});
  }
}

platform::Result<RegistrationState> decodeRegistrationState(std::string_view bytes) {
  // The whole file is the text: the parser would stop at a NUL and take what
  // came before it for the record.
  if (bytes.find('\0') != std::string_view::npos)
    return decodingFailure(DecodingError::dataCorrupted, "a NUL byte in the text");
  // With exceptions off, a syntax error, empty input or trailing text gives a discarded value.
  const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return decodingFailure(DecodingError::dataCorrupted, "not JSON text");
  if (!json.is_object())
    return decodingFailure(DecodingError::typeMismatch, "the top level is not an object");
  // Fields not found below stay empty, so "{}" decodes to the empty record.
  RegistrationState state;
  if (const Json* build = member(json, kRegisteredBuildKey);
      build != nullptr && !build->is_null()) {
    if (!build->is_string())
      return decodingFailure(DecodingError::typeMismatch, "\"registeredBuild\" is not a string");
    state.registeredBuild = build->get<std::string>();
  }
  if (const Json* pending = member(json, kPendingKey); pending != nullptr && !pending->is_null()) {
    auto decoded = decodePending(*pending);
    // A bad "pending" rejects the whole record, even when "registeredBuild" was read.
    if (!decoded) return platform::fail(decoded.error());
    state.pending = std::move(*decoded);
  }
  return state;
}

}  // namespace runner_setup
