/*
 * Decides whether a program path is this bundle's agent or that of another copy. A path equal to
 * the definition's program is accepted without looking at the disk. Any other must end in the same
 * bundle-relative path; the folder in front of it is then taken as a bundle, whose own definition
 * has to name the same label and this very program.
 */
#include "platform/login_items/AgentCopies_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

bool startsProductAgent(const fs::path& program, const AgentDefinition& definition,
                        const fs::path& contentsDirectory, std::string_view plistName) {
  if (program.empty() || !program.is_absolute()) return false;
  const fs::path candidate = program.lexically_normal();
  if (candidate == definition.program) return true;

  // The other copy's bundle folder is what is left of the program's path once the
  // definition's BundleProgram is taken off its end.
  const fs::path contents = fs::absolute(contentsDirectory);
  const fs::path bundleFolder = contents.parent_path().lexically_normal();
  const fs::path bundleProgram = definition.program.lexically_relative(bundleFolder);
  const std::vector<fs::path> parts(candidate.begin(), candidate.end());
  const std::vector<fs::path> tail(bundleProgram.begin(), bundleProgram.end());
  if (tail.empty() || tail.size() >= parts.size() ||
      !std::equal(tail.rbegin(), tail.rend(), parts.rbegin())) {
    return false;
  }
  fs::path otherBundle;
  // With the bundle /opt/A and its program /opt/A/Contents/bin/x, the candidate
  // /srv/B/Contents/bin/x leaves /srv/B here.
  for (std::size_t i = 0; i < parts.size() - tail.size(); ++i) otherBundle /= parts[i];

  auto other = readAgentDefinition(otherBundle / contents.filename(), plistName);
  if (!other || other->label != definition.label || other->program != candidate) return false;
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace platform
