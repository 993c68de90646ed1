#include "platform/foundation/FileSystem.h"
#include "platform/foundation/WriteAll.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace fs = std::filesystem;

namespace {

class Fd final {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own failure (on some file systems the last
  // chance to learn that a write did not make it).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

class RealFileSystem final : public FileSystem {
 public:
  Result<fs::path> applicationSupportDirectory() override {
    fs::path dir;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
      dir = dataHome;
    } else {
      const char* home = std::getenv("HOME");
      if (home == nullptr || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
          return fail(
              posixError(ENOENT, "no home directory for the Application Support directory"));
        }
        home = pw->pw_dir;
      }
      dir = fs::path(home) / ".local" / "share";
    }
    if (auto created = createDirectories(dir, 0700); !created) return fail(created.error());
    return dir;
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

  Result<std::string> readFile(const fs::path& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(posixError(errno, path.string()));
    std::string data;
    std::array<char, 65536> chunk{};
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(posixError(errno, path.string()));
      }
      if (n == 0) break;
      data.append(chunk.data(), static_cast<size_t>(n));
    }
    return data;
  }

  Result<void> writeFileAtomically(const fs::path& path, std::string_view bytes) override {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
      // Built by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + string at -O2.
      std::string name = ".";
      name.append(path.filename().string()).append(".").append(randomSuffix()).append(".tmp");
      temp = dir / name;
      // 0666 and the umask give the new file the mode any newly created file gets.
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) return fail(posixError(errno, path.string()));
    Fd fd(raw);
    auto abandon = [&](int err) {
      ::unlink(temp.c_str());
      return fail(posixError(err, path.string()));
    };
    if (!writeAll(fd.get(), bytes)) return abandon(errno);
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (fd.close() != 0) return abandon(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
    // The rename is durable only once the folder itself is on disk.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
      // The new content is in place; only its durability is unconfirmed.
      return fail(posixError(errno, dir.string()));
    }
    return {};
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
