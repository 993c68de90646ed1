#include "platform/foundation/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/foundation/BaseDirectories_linux.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/WriteAll.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string randomSuffix() {
  std::array<unsigned char, 6> raw{};
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
    // getrandom cannot fail for so few bytes once the pool is ready; the pid
    // keeps names distinct between processes should it ever.
    unsigned v = static_cast<unsigned>(::getpid());
    for (auto& b : raw) b = static_cast<unsigned char>(v >>= 3);
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (unsigned char b : raw) s += kAlphabet[b % (sizeof(kAlphabet) - 1)];
  return s;
}

constexpr size_t kSuffixLength = 6;
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string temporaryName(const std::string& target, const std::string& suffix) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + string at -O2.
  std::string name = ".";
  name.append(target).append(".").append(suffix).append(kTemporarySuffix);
  return name;
}

// Whether `name` is one of writeFileAtomically's temporary names for `target`.
bool isTemporaryNameFor(std::string_view name, const std::string& target) {
  const size_t prefix = 1 + target.size() + 1;
  if (name.size() != prefix + kSuffixLength + kTemporarySuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target || name[prefix - 1] != '.')
    return false;
  if (name.substr(prefix + kSuffixLength) != kTemporarySuffix) return false;
  for (char c : name.substr(prefix, kSuffixLength)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

class RealFileSystem final : public FileSystem {
 public:
  Result<fs::path> applicationSupportDirectory() override {
    const auto dir = xdg::userDirectory(xdg::UserFolder::data);
    if (!dir) {
      return fail(posixError(ENOENT, "no home directory for the Application Support directory"));
    }
    if (auto created = createDirectories(*dir, 0700); !created) return fail(created.error());
    return *dir;
  }

  Result<void> createDirectories(const fs::path& path, mode_t mode) override {
    fs::path target = path.lexically_normal();
    if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
    fs::path current;
    for (const auto& part : target) {
      if (part.empty()) continue;
      current /= part;
      if (::mkdir(current.c_str(), mode) == 0) {
        // mkdir honours the umask; the folders we create get exactly `mode`.
        if (::chmod(current.c_str(), mode) != 0) return fail(posixError(errno, current.string()));
        continue;
      }
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return fail(posixError(current == target ? EEXIST : ENOTDIR, current.string()));
      }
      return fail(posixError(err, current.string()));
    }
    return {};
  }

  Result<std::string> readFile(const fs::path& path, size_t maxBytes) override {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(posixError(errno, path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(posixError(errno, path.string()));
    if (S_ISDIR(st.st_mode)) return fail(posixError(EISDIR, path.string()));
    if (!S_ISREG(st.st_mode)) {
      return fail(posixError(EINVAL, path.string() + " is not a regular file"));
    }
    const auto tooLarge = [&] {
      return fail(posixError(
          EFBIG, path.string() + " is larger than " + std::to_string(maxBytes) + " bytes"));
    };
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
    std::string data;
    std::array<char, 65536> chunk{};
    for (;;) {
      // Never more than one byte beyond the bound, however the file grows meanwhile.
      const size_t want = std::min(chunk.size(), maxBytes - data.size() + 1);
      ssize_t n = ::read(fd.get(), chunk.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(posixError(errno, path.string()));
      }
      if (n == 0) break;
      data.append(chunk.data(), static_cast<size_t>(n));
      if (data.size() > maxBytes) return tooLarge();
    }
    return data;
  }

  Result<void> writeFileAtomically(const fs::path& path, std::string_view bytes) override {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Write to a temporary file, then rename it over the target, so that a crash
    // leaves either the old or the new content. The temporary file is locked for
    // as long as it exists, so that removeStaleTemporaryFiles can tell one that a
    // killed writer left from one that a living writer is still filling.
    fs::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
      temp = dir / temporaryName(path.filename().string(), randomSuffix());
      // 0666 and the umask give the new file the mode any newly created file gets.
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) return fail(posixError(errno, path.string()));
    // Held until the descriptor closes, after the rename.
    FileDescriptor fd(raw);
    auto abandon = [&](int err) {
      ::unlink(temp.c_str());
      return fail(posixError(err, path.string()));
    };
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return abandon(errno);
    // A sweeper may have taken the name between our open and our lock; then it
    // is gone, and this write would rename nothing.
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0) return abandon(errno);
    if (::lstat(temp.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      return fail(posixError(EAGAIN, temp.string() + " was removed while being written"));
    }
    if (!writeAll(fd.get(), bytes)) return abandon(errno);
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
    // The rename is durable only once the folder itself is on disk. A folder we
    // may not read cannot be opened for that: the rename stands, and the file
    // system writes the folder in its own time.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return {};
    if (::fsync(dirFd.get()) != 0) {
      // The new content is in place; only its durability is unconfirmed.
      return fail(posixError(errno, dir.string()));
    }
    return {};
  }

  void removeStaleTemporaryFiles(const fs::path& path) override {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string target = path.filename().string();
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return;
    DIR* listing = ::fdopendir(::dup(dirFd.get()));
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
      if (isTemporaryNameFor(entry->d_name, target)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : candidates) {
      FileDescriptor fd(::openat(dirFd.get(), name.c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A living writer holds its lock; a killed one's lock went with its process.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      (void)::unlinkat(dirFd.get(), name.c_str(), 0);
    }
  }

  fs::path temporaryDirectory() override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] == '/') return tmp;
    return "/tmp";
  }

  Result<void> removeItem(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(posixError(errno, path.string()));
    return {};
  }
};

}  // namespace

FileSystem& FileSystem::real() {
  static RealFileSystem instance;
  return instance;
}

bool isFileNotFound(const Error& error) {
  return error.domain == kPOSIXErrorDomain && error.code == ENOENT;
}

}  // namespace platform
