#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/notifications/UNNotificationAttachment.h"

namespace platform {

// The per-user folder where attachment files live, written there once by the
// download and kept after delivery: $XDG_CACHE_HOME (else ~/.cache) / the owning
// extension's bundle identifier (setAttachmentStoreOwner) / "Attachments", created
// 0700 (with any missing intermediate folders) when missing. It is a cache:
// everything in it can be downloaded again, so it is pruned (pruneAttachmentStore).
//
// A file is "in flight" from the moment it is created in the store until the
// notification that names it has been delivered (markDelivered) or the file has
// been given up (discardAttachmentFile). Pruning never removes a file in flight;
// closing the store removes every one. Fails with ENOENT before the store has an
// owner or when there is no home for the cache, else with the folder's creation errors.
Result<std::filesystem::path> attachmentStoreDirectory();

// Names the store's folder after the extension that owns it: its bundle identifier
// (CFBundleIdentifier), as the platform names an extension's own containers. The
// extension host calls it before serving; safe from any thread.
void setAttachmentStoreOwner(std::string bundleIdentifier);

// One attachment file being written into the store: created 0600 under a hidden
// temporary name beside its final one, filled as the bytes arrive, and renamed
// into place by commit, so that no reader ever sees a partial file. Not
// synchronised: one writer per file. Files are not synced to disk: a cache file
// lost to a crash is downloaded again (see docs/notifications.md for the figures).
class AttachmentFileWriter final {
 public:
  // Starts the file that will be `fileName` in the store. Fails with the store
  // folder's errors (see attachmentStoreDirectory), the open's errno, or ECANCELED
  // once the store has been closed.
  static Result<std::unique_ptr<AttachmentFileWriter>> create(const std::string& fileName);

  AttachmentFileWriter(const AttachmentFileWriter&) = delete;
  AttachmentFileWriter& operator=(const AttachmentFileWriter&) = delete;
  // Without a commit, the temporary file is removed and nothing stays in flight.
  ~AttachmentFileWriter();

  // Appends `bytes` (the write's errno on failure).
  Result<void> write(std::string_view bytes);
  // Renames the file into place and returns where it is; it stays in flight. Fails
  // with the close's or the rename's errno, or ECANCELED once the store has been
  // closed (the file is then gone). Call at most once.
  Result<std::filesystem::path> commit();

  std::uintmax_t bytesWritten() const { return bytesWritten_; }

 private:
  AttachmentFileWriter(int fd, std::filesystem::path temporary, std::filesystem::path final);
  int fd_;
  std::filesystem::path temporary_;
  std::filesystem::path final_;
  std::uintmax_t bytesWritten_ = 0;
  bool committed_ = false;
};

// Removes a file that no notification will show (a late artwork, the attachment of
// a handler call that was ignored, a refused attachment) and ends its flight. A
// failed removal is ignored. Safe from any thread.
void discardAttachmentFile(const std::filesystem::path& path);

// Called by the extension host for each attachment of a notification about to be
// delivered: from here on the file belongs to the notification system, not to the
// extension. A file already in the store stays where it is; any other is moved in
// under its own name (and is in flight until markDelivered). Returns where the file
// is. On failure (no store, the move fails: POSIX-domain errors; ECANCELED once the
// store is closed) the file is removed, so nothing of the delivery is left behind.
Result<std::filesystem::path> takeOwnership(const UNNotificationAttachment& attachment);

// The notification that names `path` has been delivered: the file is no longer in
// flight and pruning may remove it in its turn.
void markDelivered(const std::filesystem::path& path);

// Ends the store for this process, for a host that must stop at once: no file can
// be created or committed any more, and every file in flight (being written, or
// written and not delivered) is removed. Returns how many files were removed.
std::size_t closeAttachmentStore();

struct AttachmentStoreLimits {
  std::chrono::seconds maximumAge{std::chrono::hours(24 * 7)};
  std::uintmax_t maximumTotalBytes = std::uintmax_t{256} * 1024 * 1024;
};

// Removes from the store, by their modification times: every file older than
// `limits.maximumAge`, then the oldest files while the total size is beyond
// `limits.maximumTotalBytes`. Never a file in flight in this process. Temporary
// files of writes another process left behind (a crash) go once they are an hour
// old. Failures are ignored (the store is a cache); a missing store is empty.
void pruneAttachmentStore(
    const AttachmentStoreLimits& limits = {},
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace platform
