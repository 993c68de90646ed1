#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// The XDG base folders, looked up in one way for every facility: a variable counts
// only when it holds an absolute path (an empty or relative one is ignored, as the
// XDG Base Directory specification asks), and the home folder is $HOME when it is
// absolute, else the home that the password database gives the user (as GLib and
// systemd find it), when that is absolute.
namespace platform::xdg {

// The user's home folder; nullopt when neither $HOME nor the password database
// gives an absolute path.
std::optional<std::filesystem::path> homeDirectory();

enum class UserFolder {
  data,    // $XDG_DATA_HOME, else ~/.local/share
  config,  // $XDG_CONFIG_HOME, else ~/.config
  cache,   // $XDG_CACHE_HOME, else ~/.cache
};

// The folder, as the variable names it or else under homeDirectory(); nullopt when
// the variable does not serve and there is no home. Nothing is created.
std::optional<std::filesystem::path> userDirectory(UserFolder folder);

// $XDG_RUNTIME_DIR; nullopt when it does not serve (it has no default).
std::optional<std::filesystem::path> runtimeDirectory();

// The absolute entries of $XDG_DATA_DIRS in order; /usr/local/share and /usr/share
// when it is unset or empty.
std::vector<std::filesystem::path> dataDirectories();

}  // namespace platform::xdg
