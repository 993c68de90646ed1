#pragma once

#include <optional>

#include "platform/application/Alert.h"
#include "platform/application/AlertPresenters.h"

namespace platform {

// A GTK 3 message dialog, modal and brought to the front, with the first button
// the default (marked "suggested-action", where GTK places the affirmative
// button). GTK is loaded with dlopen the first time a dialog is wanted, never
// before, so that no executable links it; the first call's identity names the
// windows for the rest of the process. nullopt when GTK cannot show one here
// (no library, a symbol missing, no display to connect to); the caller then
// tries the next way.
std::optional<long> runGtkAlert(const Alert& alert, const AlertWindowIdentity& identity = {});

}  // namespace platform
