#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/notifications/UNNotificationAttachment.h"

namespace platform {

// The per-user folder where attachment files live, written there once by the
// download and kept after delivery: userCacheDirectory() / the owning extension's
// bundle identifier / "Attachments". It is a cache: everything in it can be
// downloaded again, so it is pruned. docs/notifications.md gives the rules.
//
// The store's folder is opened once, before any request is served
// (openAttachmentStore), and everything after that happens relative to that open
// folder: no later path lookup, and no symbolic link, can move the store's work
// anywhere else. Only files of the store's own naming are ever written, renamed
// or removed: `<UUID>.<extension>` (UUID::uuidString, an extension of lower-case
// letters and digits) and the temporary names of their writes.
//
// A file is "in flight" from the moment it is created in the store until the
// notification that names it has been delivered (markDelivered) or the file has
// been given up (discardAttachmentFile). Pruning never removes a file in flight,
// nor one whose notification may still be on screen; closing the store removes
// every file in flight.

struct AttachmentStoreLimits {
  // A file older than this goes, whatever the total.
  std::chrono::seconds maximumAge{std::chrono::hours(24 * 7)};
  // The most the store holds, files being written included: bytes that would take
  // it beyond are refused (EDQUOT) once nothing that may go is left to remove.
  std::uintmax_t maximumTotalBytes = std::uintmax_t{256} * 1024 * 1024;
  // How long a delivered notification is taken to be on screen, from its delivery
  // (or, for a file of another run, from the file's modification time): its file
  // is not removed before, unless the notification was closed.
  std::chrono::seconds assumedOnScreen{std::chrono::hours(1)};
};

// Where the open store is: for the host, and for confining the process to it.
struct AttachmentStoreLocation {
  std::filesystem::path path;
  // The store's folder, open (O_DIRECTORY) for the rest of the process; the store
  // keeps it: use it, never close it.
  int descriptor = -1;
};

// The folder under which per-user caches go: $XDG_CACHE_HOME when it is an
// absolute path, else ~/.cache ($HOME, else the user's passwd entry). Fails with
// ENOENT when there is no home.
Result<std::filesystem::path> userCacheDirectory();

// Opens the store of the extension whose bundle identifier (CFBundleIdentifier) is
// `ownerBundleIdentifier`, as the platform names an extension's own containers,
// creating its folders (0700) where they are missing. The cache folder is taken
// as userCacheDirectory() names it; every level below it is opened without
// following a symbolic link, and must be a folder owned by the user. A level of
// the user's that group or others may write is set to 0700 first. The host calls
// it once, before it serves anything; a second call opens the store afresh (for
// tests). Fails, in NSPOSIXErrorDomain, with ENOENT (no home), ELOOP (a level is a
// symbolic link), ENOTDIR (a level is something else than a folder), EPERM (a
// level belongs to another user), EINVAL (an owner that is not one plain name), or
// the errno of a call that failed; every later store operation then fails with
// the same error, so that notifications go without artwork.
Result<AttachmentStoreLocation> openAttachmentStore(const std::string& ownerBundleIdentifier,
                                                    const AttachmentStoreLimits& limits = {});

namespace detail {
struct AttachmentStore;
}

// One attachment file being written into the store: created 0600 under a hidden
// temporary name beside its final one, filled as the bytes arrive, and renamed
// into place by commit, so that no reader ever sees a partial file. Not
// synchronised: one writer per file. Files are not synced to disk: a cache file
// lost to a crash is downloaded again (see docs/notifications.md for the figures).
class AttachmentFileWriter final {
 public:
  // Starts the file that will be `fileName` in the store. Fails with the store's
  // opening error (ENOENT when it was never opened), EINVAL for a name not of the
  // store's naming, EDQUOT when the store is full (see write), the open's errno,
  // or ECANCELED once the store has been closed.
  static Result<std::unique_ptr<AttachmentFileWriter>> create(const std::string& fileName);

  AttachmentFileWriter(const AttachmentFileWriter&) = delete;
  AttachmentFileWriter& operator=(const AttachmentFileWriter&) = delete;
  // Without a commit, the temporary file is removed and nothing stays in flight.
  ~AttachmentFileWriter();

  // Appends `bytes`. Fails with EDQUOT when they would take the store beyond its
  // bound and no file that may go is left to make room, or with the write's errno.
  // The first write of a process waits until the store's content is known (the
  // first look through the folder, which pruning starts at once).
  Result<void> write(std::string_view bytes);
  // Renames the file into place and returns where it is; it stays in flight. Fails
  // with the close's or the rename's errno, or ECANCELED once the store has been
  // closed (the file is then gone). Call at most once.
  Result<std::filesystem::path> commit();

  std::uintmax_t bytesWritten() const { return bytesWritten_; }

 private:
  AttachmentFileWriter(std::shared_ptr<detail::AttachmentStore> store, int fd,
                       std::string temporary, std::string final);
  std::shared_ptr<detail::AttachmentStore> store_;
  int fd_;
  std::string temporary_;  // names in the store's folder
  std::string final_;
  std::uintmax_t bytesWritten_ = 0;
  bool committed_ = false;
};

// Removes a file that no notification will show (a late artwork, the attachment
// of a handler call that was ignored, a refused attachment, one whose notification
// was closed) and ends its flight. Returns whether `path` is a file of the store's
// naming in the store; anything else (a path outside the store, a link) is left
// alone. A failed removal is ignored. Safe from any thread.
bool discardAttachmentFile(const std::filesystem::path& path);

// Called by the extension host for each attachment of a notification about to be
// delivered: from here on the file belongs to the notification system, not to the
// extension. A file the store wrote stays where it is. Any other file (an
// extension may attach one of its own) is copied in under a new name of the
// store's, and the extension's file is left as it is: the store never moves or
// removes a file outside itself. A copy is made only of a regular file, opened
// without following a symbolic link, of at most 16 MiB. Returns where the file is
// in the store (in flight until markDelivered). Fails in NSPOSIXErrorDomain: the
// store's own errors (as for create and write), ELOOP (a link), EINVAL (not a
// regular file), EFBIG (too large), the errno of the copy, ECANCELED once the
// store is closed.
Result<std::filesystem::path> takeOwnership(const UNNotificationAttachment& attachment);

// The notification that names `path` is being delivered: the file is no longer in
// flight, and it counts as on screen from now on (AttachmentStoreLimits).
void markDelivered(const std::filesystem::path& path);

// Ends the store for this process, for a host that must stop at once: no file can
// be created or committed any more, and every file in flight (being written, or
// written and not delivered) is removed. Returns how many files were removed.
std::size_t closeAttachmentStore();

// Looks through the store and removes what may go: temporary files a crashed
// writer left (an hour old), files older than the maximum age, then, while the
// store holds more than its bound, files whose notification is no longer taken to
// be on screen (files of other runs before those of this one, oldest first).
// Never a file in flight, never one taken to be on screen, never anything but a
// regular file of the store's naming. A file dated in the future counts as made
// `now`: its date is set to `now`. It reads the whole folder, so it belongs on a
// thread of the caller's own; it removes in short batches, so that the store's
// other operations are never held up for long, and returns after the current
// batch once `stop` is requested. Returns false, having looked but removed
// nothing, when another process is pruning the same store (try again later), else
// true. Failures are ignored (the store is a cache).
bool pruneAttachmentStore(
    std::stop_token stop = {},
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace platform
