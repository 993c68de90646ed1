#include "platform/notifications/AttachmentStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/WriteAll.h"
#include "platform/notifications/UUID.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = fs::file_time_type::clock;
using Time = fs::file_time_type;

constexpr std::string_view kAttachmentsFolder = "Attachments";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUUIDLength = 36;
constexpr std::size_t kMaximumExtensionLength = 16;
constexpr mode_t kFolderMode = 0700;
// No download lasts longer than its 12 s limit; a temporary file this old that
// this process is not writing is what a crashed process left.
constexpr auto kAbandonedTemporaryAge = std::chrono::hours(1);
// Removals made under the store's lock at a time, so that a prune of many files
// never holds a delivery or a download up for long.
constexpr std::size_t kRemovalsPerBatch = 256;
// Files found by a look through the folder, taken into the store's account at a time.
constexpr std::size_t kFoundPerMerge = 1024;
// The largest file an extension may attach from outside the store (a copy).
constexpr std::uintmax_t kMaximumCopiedBytes = std::uintmax_t{16} * 1024 * 1024;
constexpr std::size_t kCopyChunkBytes = 64 * 1024;

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The text of a UUID as UUID::uuidString writes it.
bool isUUIDText(std::string_view text) {
  if (text.size() != kUUIDLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isUpperHex(text[i])) return false;
  }
  return true;
}

// `<UUID>.<extension>`: what the store writes, and all that it ever removes.
bool isStoreFileName(std::string_view name) {
  if (name.size() < kUUIDLength + 2 || name.size() > kUUIDLength + 1 + kMaximumExtensionLength)
    return false;
  if (!isUUIDText(name.substr(0, kUUIDLength)) || name[kUUIDLength] != '.') return false;
  for (char c : name.substr(kUUIDLength + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string temporaryNameFor(const std::string& fileName) {
  std::string name = ".";
  name.append(fileName).append(".").append(UUID().uuidString()).append(kTemporarySuffix);
  return name;
}

// `.<store file name>.<UUID>.tmp`, as temporaryNameFor makes them.
bool isTemporaryName(std::string_view name) {
  if (name.size() < 1 + 1 + kUUIDLength + kTemporarySuffix.size() || name.front() != '.' ||
      !name.ends_with(kTemporarySuffix))
    return false;
  const std::string_view inner = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  const std::size_t dot = inner.size() - kUUIDLength - 1;
  return inner.size() > kUUIDLength + 1 && inner[dot] == '.' && isUUIDText(inner.substr(dot + 1)) &&
         isStoreFileName(inner.substr(0, dot));
}

Time fromTimespec(const timespec& t) {
  using namespace std::chrono;
  const sys_time<nanoseconds> system{seconds(t.tv_sec) + nanoseconds(t.tv_nsec)};
  return time_point_cast<Time::duration>(file_clock::from_sys(system));
}

timespec toTimespec(Time t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(file_clock::to_sys(t).time_since_epoch());
  const auto whole = duration_cast<seconds>(since);
  timespec out{};
  out.tv_sec = static_cast<time_t>(whole.count());
  out.tv_nsec = static_cast<long>((since - whole).count());
  if (out.tv_nsec < 0) {
    out.tv_nsec += 1'000'000'000;
    --out.tv_sec;
  }
  return out;
}

}  // namespace

namespace detail {

// One open store: its folder and what this process knows of the files in it.
struct AttachmentStore {
  enum class Kind {
    writing,   // a temporary file this process is writing
    inFlight,  // written by this process, not delivered yet
    shown,     // delivered by this process at `since`
    found,     // found in the folder: another run's file, made at `since`
  };
  struct Entry {
    Kind kind;
    std::uintmax_t size = 0;
    Time since{};
    // The look through the folder that last saw it, or during which it came.
    std::uint64_t look = 0;
  };

  AttachmentStore(fs::path folder, int folderFd, const AttachmentStoreLimits& storeLimits)
      : path(std::move(folder)), fd(folderFd), limits(storeLimits) {}
  AttachmentStore(const AttachmentStore&) = delete;
  AttachmentStore& operator=(const AttachmentStore&) = delete;
  ~AttachmentStore() { ::close(fd); }

  const fs::path path;
  const int fd;
  const AttachmentStoreLimits limits;

  std::mutex mutex;  // guards closed, entries and total
  bool closed = false;
  std::map<std::string, Entry, std::less<>> entries;  // by name in the folder
  std::uintmax_t total = 0;                           // the bytes of every entry

  std::mutex lookMutex;  // one look through the folder at a time
  std::atomic<std::uint64_t> looks{0};
  std::atomic<bool> known{false};  // the first look has been taken into account
  std::mutex pruneMutex;           // one prune at a time in this process
};

}  // namespace detail

namespace {

using Store = detail::AttachmentStore;
using Kind = Store::Kind;

// The open store, or why there is none. Never destroyed: a worker may finish a
// download while the process exits.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Store> store;
  Error error = posixError(ENOENT, "the attachment store was not opened");
  bool closed = false;  // closeAttachmentStore is for good
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

Result<std::shared_ptr<Store>> currentStore() {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  if (!state.store) return fail(state.error);
  return state.store;
}

Error cancelledError(const Store& store, std::string_view name) {
  return posixError(ECANCELED, (store.path / name).string());
}

// The name of `path` in the store when it is one of the store's naming there.
std::optional<std::string> storeNameOf(const Store& store, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  if (normal.parent_path() != store.path) return std::nullopt;
  std::string name = normal.filename().string();
  if (!isStoreFileName(name)) return std::nullopt;
  return name;
}

// Why an entry may be removed: never, always (what a crash left, too old), or
// while the store is beyond its bound (its notification no longer on screen).
enum class Removal { never, always, whenOver };

Removal removalOf(const Store& store, const std::string& name, const Store::Entry& entry,
                  Time now) {
  if (entry.kind == Kind::writing || entry.kind == Kind::inFlight) return Removal::never;
  const auto age = now - entry.since;
  if (entry.kind == Kind::found && isTemporaryName(name))
    return age > kAbandonedTemporaryAge ? Removal::always : Removal::never;
  if (age > store.limits.maximumAge) return Removal::always;
  if (age >= store.limits.assumedOnScreen) return Removal::whenOver;
  return Removal::never;
}

struct Candidate {
  int rank;
  Time since;
  const std::string* name;
};

// The entries that may go, with the bytes they hold. Holding the store's lock.
std::vector<Candidate> removable(const Store& store, Time now, std::uintmax_t* bytes = nullptr) {
  std::vector<Candidate> candidates;
  for (const auto& [name, entry] : store.entries) {
    const Removal removal = removalOf(store, name, entry, now);
    if (removal == Removal::never) continue;
    const int rank = removal == Removal::always ? 0 : entry.kind == Kind::found ? 1 : 2;
    candidates.push_back({rank, entry.since, &name});
    if (bytes != nullptr) *bytes += entry.size;
  }
  return candidates;
}

// The names of `candidates` in the order they go: what always goes, then the
// files of other runs, then this run's, each oldest first.
std::vector<std::string> inRemovalOrder(std::vector<Candidate> candidates) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
  });
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const Candidate& candidate : candidates) names.push_back(*candidate.name);
  return names;
}

// Removes an entry's file (never following a link: unlinkat removes the name
// itself) and takes it out of the account. Holding the store's lock.
bool removeEntry(Store& store, std::map<std::string, Store::Entry, std::less<>>::iterator it) {
  if (::unlinkat(store.fd, it->first.c_str(), 0) != 0 && errno != ENOENT) return false;
  store.total -= it->second.size;
  store.entries.erase(it);
  return true;
}

// Makes room for `bytes` more by removing, in their order, files that may go;
// none when all of them would not make enough. Holding the store's lock.
bool makeRoom(Store& store, std::uintmax_t bytes, Time now) {
  const std::uintmax_t bound = store.limits.maximumTotalBytes;
  const auto fits = [&] { return bytes <= bound && store.total <= bound - bytes; };
  if (fits()) return true;
  std::uintmax_t freeable = 0;
  auto candidates = removable(store, now, &freeable);
  if (bytes > bound || store.total - freeable > bound - bytes) return false;
  for (const std::string& name : inRemovalOrder(std::move(candidates))) {
    const auto it = store.entries.find(name);
    if (it != store.entries.end()) removeEntry(store, it);
    if (fits()) return true;
  }
  return false;
}

struct Found {
  std::string name;
  std::uintmax_t size;
  Time modified;
};

void takeIntoAccount(Store& store, const std::vector<Found>& found, std::uint64_t look) {
  std::lock_guard lock(store.mutex);
  for (const Found& file : found) {
    auto [it, added] = store.entries.try_emplace(file.name);
    Store::Entry& entry = it->second;
    if (added || entry.kind == Kind::found) {
      if (!added) store.total -= entry.size;
      entry = {Kind::found, file.size, file.modified, look};
      store.total += file.size;
    } else {
      entry.look = look;  // this process's own: it knows better
    }
  }
}

// Reads the folder: every regular file of the store's naming, with its size and
// modification time (set to `now` when it lies in the future), into the account;
// files of other runs that are gone, out of it. Once `stop` is requested it stops,
// taking nothing out of the account. Holding the store's lookMutex.
void lookThrough(Store& store, Time now, const std::stop_token& stop = {}) {
  const std::uint64_t look = ++store.looks;
  FileDescriptor listing(::openat(store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
  if (dir != nullptr) listing.release();
  std::vector<Found> found;
  while (dir != nullptr && !stop.stop_requested()) {
    const dirent* item = ::readdir(dir);
    if (item == nullptr) break;
    const std::string_view name = item->d_name;
    if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
    if (!isStoreFileName(name) && !isTemporaryName(name)) continue;
    struct stat info {};
    if (::fstatat(store.fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    Time modified = fromTimespec(info.st_mtim);
    if (modified > now) {
      // A clock set back, or a planted date: counted from now on, or the file
      // would never age out and would outlast every newer one.
      const timespec times[2] = {{0, UTIME_OMIT}, toTimespec(now)};
      ::utimensat(store.fd, item->d_name, times, AT_SYMLINK_NOFOLLOW);
      modified = now;
    }
    found.push_back({std::string(name), static_cast<std::uintmax_t>(info.st_size), modified});
    if (found.size() == kFoundPerMerge) {
      takeIntoAccount(store, found, look);
      found.clear();
    }
  }
  if (dir != nullptr) ::closedir(dir);
  if (stop.stop_requested()) return;
  takeIntoAccount(store, found, look);
  {
    std::lock_guard lock(store.mutex);
    for (auto it = store.entries.begin(); it != store.entries.end();) {
      const bool gone = (it->second.kind == Kind::found || it->second.kind == Kind::shown) &&
                        it->second.look < look;
      if (gone) {
        store.total -= it->second.size;
        it = store.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  store.known.store(true);
}

// The store's content is known once the first look through its folder is done:
// before, no room can be promised.
void waitUntilKnown(Store& store) {
  if (store.known.load()) return;
  std::lock_guard lock(store.lookMutex);
  if (!store.known.load()) lookThrough(store, Clock::now());
}

Store::Entry newEntry(const Store& store, Kind kind, std::uintmax_t size) {
  return {kind, size, Clock::now(), store.looks.load()};
}

// One level of the store below the cache folder: opened without following a
// link (created 0700 when missing), a folder of the user's, and not left open to
// writes of others.
Result<int> openLevel(int parent, const std::string& name, const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileDescriptor fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int error = errno;
      if (error == ENOENT && attempt == 0) {
        if (::mkdirat(parent, name.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
        return fail(posixError(errno, path.string()));
      }
      struct stat info {};
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISLNK(info.st_mode) ? fail(posixError(ELOOP, path.string() + ": a symbolic link"))
                                     : fail(posixError(ENOTDIR, path.string() + ": not a folder"));
      }
      return fail(posixError(error, path.string()));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(posixError(errno, path.string()));
    if (info.st_uid != ::geteuid()) {
      return fail(posixError(EPERM, path.string() + ": belongs to another user (uid " +
                                        std::to_string(info.st_uid) + ")"));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), kFolderMode) != 0)
      return fail(posixError(errno, path.string()));
    return fd.release();
  }
  return fail(posixError(ENOENT, path.string()));
}

Result<std::pair<fs::path, int>> openStoreFolder(const std::string& owner) {
  if (owner.empty() || owner == "." || owner == ".." || owner.find('/') != std::string::npos ||
      owner.find('\0') != std::string::npos)
    return fail(posixError(EINVAL, "not a bundle identifier for a store: " + owner));
  auto cache = userCacheDirectory();
  if (!cache) return fail(cache.error());
  // The cache folder is where the user's environment says, links included (a
  // cache on another disk is often one); below it, nothing is followed.
  if (auto created = FileSystem::real().createDirectories(*cache, kFolderMode); !created)
    return fail(created.error());
  FileDescriptor base(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return fail(posixError(errno, cache->string()));
  const fs::path ownerPath = *cache / owner;
  auto ownerFolder = openLevel(base.get(), owner, ownerPath);
  if (!ownerFolder) return fail(ownerFolder.error());
  FileDescriptor ownerFd(*ownerFolder);
  const fs::path storePath = ownerPath / kAttachmentsFolder;
  auto store = openLevel(ownerFd.get(), std::string(kAttachmentsFolder), storePath);
  if (!store) return fail(store.error());
  return std::make_pair(storePath, *store);
}

}  // namespace

Result<AttachmentStoreLocation> openAttachmentStore(const std::string& ownerBundleIdentifier,
                                                    const AttachmentStoreLimits& limits) {
  auto opened = openStoreFolder(ownerBundleIdentifier);
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  if (!opened) {
    state.store.reset();
    state.error = opened.error();
    return fail(opened.error());
  }
  auto store = std::make_shared<Store>(opened->first, opened->second, limits);
  store->closed = state.closed;
  state.store = store;
  return AttachmentStoreLocation{store->path, store->fd};
}

AttachmentFileWriter::AttachmentFileWriter(std::shared_ptr<detail::AttachmentStore> store, int fd,
                                           std::string temporary, std::string final)
    : store_(std::move(store)),
      fd_(fd),
      temporary_(std::move(temporary)),
      final_(std::move(final)) {}

Result<std::unique_ptr<AttachmentFileWriter>> AttachmentFileWriter::create(
    const std::string& fileName) {
  auto store = currentStore();
  if (!store) return fail(store.error());
  Store& s = **store;
  if (!isStoreFileName(fileName))
    return fail(posixError(EINVAL, "not a name of the attachment store: " + fileName));
  waitUntilKnown(s);
  const std::string temporary = temporaryNameFor(fileName);
  std::lock_guard lock(s.mutex);
  if (s.closed) return fail(cancelledError(s, fileName));
  // A store already full of what may not go refuses before anything is downloaded.
  if (!makeRoom(s, 1, Clock::now()))
    return fail(posixError(EDQUOT, (s.path / fileName).string() + ": the store is full"));
  // Created under the lock, so that closing the store cannot miss it.
  const int fd =
      ::openat(s.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posixError(errno, (s.path / temporary).string()));
  s.entries[temporary] = newEntry(s, Kind::writing, 0);
  return std::unique_ptr<AttachmentFileWriter>(
      new AttachmentFileWriter(std::move(*store), fd, temporary, fileName));
}

AttachmentFileWriter::~AttachmentFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_) return;
  std::lock_guard lock(store_->mutex);
  // A closed store has removed it already.
  if (const auto it = store_->entries.find(temporary_); it != store_->entries.end())
    removeEntry(*store_, it);
}

Result<void> AttachmentFileWriter::write(std::string_view bytes) {
  Store& s = *store_;
  waitUntilKnown(s);
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.entries.find(temporary_);
    if (s.closed || it == s.entries.end()) return fail(cancelledError(s, final_));
    if (!makeRoom(s, bytes.size(), Clock::now()))
      return fail(posixError(EDQUOT, (s.path / final_).string() + ": the store is full"));
    it->second.size += bytes.size();
    s.total += bytes.size();
  }
  if (!writeAll(fd_, bytes)) {
    const int error = errno;
    std::lock_guard lock(s.mutex);
    if (const auto it = s.entries.find(temporary_); it != s.entries.end()) {
      it->second.size -= bytes.size();
      s.total -= bytes.size();
    }
    return fail(posixError(error, (s.path / temporary_).string()));
  }
  bytesWritten_ += bytes.size();
  return {};
}

Result<fs::path> AttachmentFileWriter::commit() {
  Store& s = *store_;
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail(posixError(errno, (s.path / temporary_).string()));
  std::lock_guard lock(s.mutex);
  const auto it = s.entries.find(temporary_);
  // A closed store has removed the temporary file already.
  if (s.closed || it == s.entries.end()) return fail(cancelledError(s, final_));
  if (::renameat(s.fd, temporary_.c_str(), s.fd, final_.c_str()) != 0)
    return fail(posixError(errno, (s.path / final_).string()));
  const std::uintmax_t size = it->second.size;
  s.entries.erase(it);
  if (const auto replaced = s.entries.find(final_); replaced != s.entries.end()) {
    s.total -= replaced->second.size;
    s.entries.erase(replaced);
  }
  s.entries[final_] = newEntry(s, Kind::inFlight, size);
  committed_ = true;
  return s.path / final_;
}

bool discardAttachmentFile(const fs::path& path) {
  auto store = currentStore();
  if (!store) return false;
  Store& s = **store;
  const auto name = storeNameOf(s, path);
  if (!name) return false;
  std::lock_guard lock(s.mutex);
  if (const auto it = s.entries.find(*name); it != s.entries.end()) {
    removeEntry(s, it);
    return true;
  }
  struct stat info {};
  if (::fstatat(s.fd, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
    ::unlinkat(s.fd, name->c_str(), 0);
  return true;
}

namespace {

// A copy of an extension's own file, under `name` in the store.
Result<fs::path> copyIn(const fs::path& source, const std::string& name) {
  FileDescriptor in(
      ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return fail(posixError(errno, source.string()));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(posixError(errno, source.string()));
  if (!S_ISREG(info.st_mode)) return fail(posixError(EINVAL, source.string() + ": not a file"));
  const auto tooLarge = [&] { return fail(posixError(EFBIG, source.string())); };
  if (static_cast<std::uintmax_t>(info.st_size) > kMaximumCopiedBytes) return tooLarge();
  auto writer = AttachmentFileWriter::create(name);
  if (!writer) return fail(writer.error());
  std::string chunk(kCopyChunkBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError(errno, source.string()));
    if (n == 0) break;
    if ((*writer)->bytesWritten() + static_cast<std::uintmax_t>(n) > kMaximumCopiedBytes)
      return tooLarge();
    if (auto written =
            (*writer)->write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        !written)
      return fail(written.error());
  }
  return (*writer)->commit();
}

}  // namespace

Result<fs::path> takeOwnership(const UNNotificationAttachment& attachment) {
  const fs::path source = attachment.url().path();
  auto store = currentStore();
  if (!store) return fail(store.error());
  Store& s = **store;
  if (const auto name = storeNameOf(s, source)) {
    std::lock_guard lock(s.mutex);
    if (s.closed) return fail(cancelledError(s, *name));
    const auto it = s.entries.find(*name);
    if (it != s.entries.end() && it->second.kind != Kind::found) return s.path / *name;
    // A file of the store's that this process did not write: taken as it is.
    struct stat info {};
    if (::fstatat(s.fd, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(posixError(errno, source.string()));
    if (!S_ISREG(info.st_mode)) {
      return fail(
          posixError(S_ISLNK(info.st_mode) ? ELOOP : EINVAL, source.string() + ": not a file"));
    }
    if (it != s.entries.end()) s.total -= it->second.size;
    s.entries[*name] = newEntry(s, Kind::inFlight, static_cast<std::uintmax_t>(info.st_size));
    s.total += static_cast<std::uintmax_t>(info.st_size);
    return s.path / *name;
  }
  const auto extension = attachment.type().preferredFilenameExtension();
  const std::string name = UUID().uuidString() + "." + extension.value_or("");
  if (!isStoreFileName(name))
    return fail(posixError(EINVAL, source.string() + ": no filename extension for its type"));
  return copyIn(source, name);
}

void markDelivered(const fs::path& path) {
  auto store = currentStore();
  if (!store) return;
  Store& s = **store;
  const auto name = storeNameOf(s, path);
  if (!name) return;
  std::lock_guard lock(s.mutex);
  const auto it = s.entries.find(*name);
  if (it == s.entries.end() || it->second.kind == Kind::writing) return;
  it->second.kind = Kind::shown;
  it->second.since = Clock::now();
}

std::size_t closeAttachmentStore() {
  std::shared_ptr<Store> store;
  {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    state.closed = true;
    store = state.store;
  }
  if (!store) return 0;
  std::lock_guard lock(store->mutex);
  store->closed = true;
  std::size_t removed = 0;
  for (auto it = store->entries.begin(); it != store->entries.end();) {
    if (it->second.kind != Kind::writing && it->second.kind != Kind::inFlight) {
      ++it;
      continue;
    }
    if (::unlinkat(store->fd, it->first.c_str(), 0) == 0) ++removed;
    store->total -= it->second.size;
    it = store->entries.erase(it);
  }
  return removed;
}

bool pruneAttachmentStore(std::stop_token stop, Time now) {
  auto current = currentStore();
  if (!current) return true;
  Store& s = **current;
  std::unique_lock pruning(s.pruneMutex, std::try_to_lock);
  if (!pruning) return false;
  {
    std::lock_guard lock(s.lookMutex);
    lookThrough(s, now, stop);
  }
  if (stop.stop_requested()) return true;
  // Two hosts of one user at once: one prunes, the other's pass waits for later.
  FileDescriptor lockFd(::openat(s.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lockFd.get() >= 0 && ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return false;

  std::vector<std::string> order;
  {
    std::lock_guard lock(s.mutex);
    order = inRemovalOrder(removable(s, now));
  }
  std::size_t next = 0;
  while (next < order.size() && !stop.stop_requested()) {
    std::lock_guard lock(s.mutex);
    for (std::size_t end = std::min(order.size(), next + kRemovalsPerBatch); next < end; ++next) {
      const auto it = s.entries.find(order[next]);
      if (it == s.entries.end()) continue;
      const Removal removal = removalOf(s, it->first, it->second, now);
      if (removal == Removal::always ||
          (removal == Removal::whenOver && s.total > s.limits.maximumTotalBytes))
        removeEntry(s, it);
    }
  }
  return true;
}

}  // namespace platform
