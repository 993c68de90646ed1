#include "platform/notifications/AttachmentStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/WriteAll.h"
#include "platform/notifications/UUID.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAttachmentsFolder = "Attachments";
constexpr std::string_view kTemporarySuffix = ".tmp";
// No download lasts longer than its 12 s limit; a temporary file this old that
// this process does not know is what a crashed process left.
constexpr auto kAbandonedTemporaryAge = std::chrono::hours(1);

// The files this process has in flight, and whether the store is still open.
// Never destroyed: a worker may finish a download while the process exits.
struct Flights {
  std::mutex mutex;
  std::set<fs::path> paths;  // final names and the temporary names being written
  bool closed = false;
  std::string owner;  // the owning extension's bundle identifier; empty: none yet
};

Flights& flights() {
  static Flights* instance = new Flights;
  return *instance;
}

Error cancelledError(const fs::path& path) { return posixError(ECANCELED, path.string()); }

Result<fs::path> cacheHome() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return fs::path(cache);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
      return fail(posixError(ENOENT, "no home directory for the cache directory"));
    }
    home = pw->pw_dir;
  }
  return fs::path(home) / ".cache";
}

bool isTemporaryName(const std::string& name) {
  return name.size() > kTemporarySuffix.size() && name.front() == '.' &&
         name.compare(name.size() - kTemporarySuffix.size(), kTemporarySuffix.size(),
                      kTemporarySuffix) == 0;
}

// Moves `source` to `target`, across file systems too. The caller holds the flights' lock.
Result<void> moveFile(const fs::path& source, const fs::path& target) {
  if (std::rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(posixError(errno, source.string()));
  auto bytes = FileSystem::real().readFile(source);
  if (!bytes) return fail(bytes.error());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posixError(errno, target.string()));
  const bool written = writeAll(fd, *bytes);
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    const Error error = posixError(written ? errno : writeErrno, target.string());
    ::unlink(target.c_str());
    return fail(error);
  }
  ::unlink(source.c_str());
  return {};
}

}  // namespace

Result<fs::path> attachmentStoreDirectory() {
  std::string owner;
  {
    Flights& state = flights();
    std::lock_guard lock(state.mutex);
    owner = state.owner;
  }
  if (owner.empty()) return fail(posixError(ENOENT, "the attachment store has no owner"));
  auto cache = cacheHome();
  if (!cache) return fail(cache.error());
  const fs::path folder = *cache / owner / kAttachmentsFolder;
  if (auto created = FileSystem::real().createDirectories(folder, 0700); !created)
    return fail(created.error());
  return folder;
}

void setAttachmentStoreOwner(std::string bundleIdentifier) {
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  state.owner = std::move(bundleIdentifier);
}

AttachmentFileWriter::AttachmentFileWriter(int fd, fs::path temporary, fs::path final)
    : fd_(fd), temporary_(std::move(temporary)), final_(std::move(final)) {}

Result<std::unique_ptr<AttachmentFileWriter>> AttachmentFileWriter::create(
    const std::string& fileName) {
  auto folder = attachmentStoreDirectory();
  if (!folder) return fail(folder.error());
  const fs::path final = *folder / fileName;
  std::string temporaryName = ".";
  temporaryName.append(fileName).append(".").append(UUID().uuidString()).append(kTemporarySuffix);
  const fs::path temporary = *folder / temporaryName;

  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  if (state.closed) return fail(cancelledError(final));
  // Created under the lock, so that closing the store cannot miss it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posixError(errno, temporary.string()));
  state.paths.insert(temporary);
  state.paths.insert(final);
  return std::unique_ptr<AttachmentFileWriter>(new AttachmentFileWriter(fd, temporary, final));
}

AttachmentFileWriter::~AttachmentFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_) return;
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  ::unlink(temporary_.c_str());
  state.paths.erase(temporary_);
  state.paths.erase(final_);
}

Result<void> AttachmentFileWriter::write(std::string_view bytes) {
  if (!writeAll(fd_, bytes)) return fail(posixError(errno, temporary_.string()));
  bytesWritten_ += bytes.size();
  return {};
}

Result<fs::path> AttachmentFileWriter::commit() {
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail(posixError(errno, temporary_.string()));
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  // A closed store has removed the temporary file already.
  if (state.closed) return fail(cancelledError(final_));
  if (std::rename(temporary_.c_str(), final_.c_str()) != 0)
    return fail(posixError(errno, final_.string()));
  committed_ = true;
  state.paths.erase(temporary_);
  return final_;
}

void discardAttachmentFile(const fs::path& path) {
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  ::unlink(path.c_str());
  state.paths.erase(path);
}

Result<fs::path> takeOwnership(const UNNotificationAttachment& attachment) {
  const fs::path source = attachment.url().path();
  auto folder = attachmentStoreDirectory();
  if (!folder) {
    discardAttachmentFile(source);
    return fail(folder.error());
  }
  if (source.parent_path() == *folder) return source;

  const fs::path target = *folder / source.filename();
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  Result<void> moved =
      state.closed ? Result<void>(fail(cancelledError(target))) : moveFile(source, target);
  if (!moved) {
    ::unlink(source.c_str());
    state.paths.erase(source);
    return fail(moved.error());
  }
  state.paths.erase(source);
  state.paths.insert(target);
  return target;
}

void markDelivered(const fs::path& path) {
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  state.paths.erase(path);
}

std::size_t closeAttachmentStore() {
  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  state.closed = true;
  std::size_t removed = 0;
  for (const fs::path& path : state.paths) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  state.paths.clear();
  return removed;
}

void pruneAttachmentStore(const AttachmentStoreLimits& limits, fs::file_time_type now) {
  auto folder = attachmentStoreDirectory();
  if (!folder) return;

  struct Entry {
    fs::path path;
    fs::file_time_type modified;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  std::vector<fs::path> abandoned;
  std::error_code error;
  for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code statError;
    if (!it->is_regular_file(statError)) continue;
    const auto modified = it->last_write_time(statError);
    const auto size = it->file_size(statError);
    if (statError) continue;
    if (isTemporaryName(it->path().filename().string())) {
      if (now - modified > kAbandonedTemporaryAge) abandoned.push_back(it->path());
      continue;
    }
    entries.push_back({it->path(), modified, size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::uintmax_t total = 0;
  for (const Entry& entry : entries) total += entry.size;

  Flights& state = flights();
  std::lock_guard lock(state.mutex);
  for (const fs::path& path : abandoned) {
    if (!state.paths.contains(path)) ::unlink(path.c_str());
  }
  for (const Entry& entry : entries) {
    const bool tooOld = now - entry.modified > limits.maximumAge;
    if (!tooOld && total <= limits.maximumTotalBytes) break;
    if (state.paths.contains(entry.path)) continue;
    if (::unlink(entry.path.c_str()) == 0 || errno == ENOENT) total -= entry.size;
  }
}

}  // namespace platform
