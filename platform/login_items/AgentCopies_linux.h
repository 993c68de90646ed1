#pragma once

#include <filesystem>
#include <string_view>

#include "platform/login_items/AgentDefinition.h"

namespace platform {

// Whether a login item that starts `program` starts this product's agent: this
// bundle's program, or the same program of another copy of the product that is
// there to run (a bundle elsewhere whose definition of the name `plistName` has the
// same Label and BundleProgram, and whose program is an executable file). A login
// item belongs to the product, not to a folder: a build installed in another folder
// finds the earlier build's item registered and re-registers it without asking,
// while an item whose copy was deleted or moved away starts nothing and is none.
bool startsProductAgent(const std::filesystem::path& program, const AgentDefinition& definition,
                        const std::filesystem::path& contentsDirectory, std::string_view plistName);

}  // namespace platform
