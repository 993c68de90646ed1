#pragma once

#include <string_view>

// The organisation's reverse-DNS prefix comes from the build (cmake/Tavro.cmake),
// so that the bundle's property lists and the code cannot disagree.
#ifndef TAVRO_ORG_PREFIX
#error "TAVRO_ORG_PREFIX is defined by the build"
#endif

namespace platform {

inline constexpr std::string_view kOrganisationPrefix = TAVRO_ORG_PREFIX;

}  // namespace platform
