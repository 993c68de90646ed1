#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"

namespace platform {

// The file operations the deliverables rely on. Every failure is a POSIX-domain
// Error carrying errno (see docs/errors.md); nothing is retried.
//
// An interface so that tests can put a failing file system under the logic;
// FileSystem::real() is the one the executables use.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The per-user Application Support directory: $XDG_DATA_HOME when it is an
  // absolute path, else ~/.local/share, the home being $HOME when absolute, else the
  // user's entry in the password database (on Linux, xdg::userDirectory). Created
  // (0700, with intermediates) when missing. ENOENT when there is no home.
  virtual Result<std::filesystem::path> applicationSupportDirectory() = 0;

  // Creates `path` and any missing intermediate folders, each with exactly `mode`.
  // Existing folders are accepted and left as they are; an existing non-folder
  // in the way fails with ENOTDIR (or EEXIST for the last component).
  virtual Result<void> createDirectories(const std::filesystem::path& path, mode_t mode) = 0;

  // Reads the whole file. A missing file fails with ENOENT (see isFileNotFound);
  // every other failure (EACCES, EISDIR, ...) keeps its own errno. Only a regular
  // file is read: the file is opened without blocking and anything else (a FIFO,
  // a device, a socket, also through a symbolic link) fails with EINVAL before a
  // byte is read. A file of more than `maxBytes` fails with EFBIG, and no more
  // than `maxBytes` + 1 bytes are ever read.
  virtual Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) = 0;
  Result<std::string> readFile(const std::filesystem::path& path) {
    return readFile(path, std::numeric_limits<std::size_t>::max() - 1);
  }

  // Replaces `path` with `bytes` atomically: a temporary file in the same folder
  // (named `.<name>.<6 letters or digits>.tmp`, locked with flock for as long as
  // it exists) is written, flushed to disk, renamed over the target, and the
  // folder synced. On any failure before the rename the temporary file is removed
  // and the old content stays. A folder that cannot be opened for its sync (one
  // that the user may search and write but not read, mode 0300) leaves the sync
  // to the file system and is no failure: the rename is done. A failed sync of an
  // opened folder is reported, although the new content is then in place: the
  // caller must not take a step that relies on the write having reached the disk.
  virtual Result<void> writeFileAtomically(const std::filesystem::path& path,
                                           std::string_view bytes) = 0;

  // Removes the temporary files that writeFileAtomically(path) left behind when
  // its process was killed: those of its naming that no living writer holds
  // locked. Best effort: a folder that cannot be listed, or a file that cannot be
  // removed, is left for a later call.
  virtual void removeStaleTemporaryFiles(const std::filesystem::path& path) = 0;

  // The process's temporary directory: $TMPDIR when it is an absolute path, else /tmp.
  virtual std::filesystem::path temporaryDirectory() = 0;

  // Removes a file (not a folder tree).
  virtual Result<void> removeItem(const std::filesystem::path& path) = 0;

  static FileSystem& real();
};

// True for the failure that readFile reports for a file that does not exist
// (ENOENT in the POSIX domain; this is the one test for it).
bool isFileNotFound(const Error& error);

}  // namespace platform
