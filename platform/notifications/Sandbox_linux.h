#pragma once

// The extension host's confinement: what the platform's app sandbox gives an
// extension (its bundle, the system's libraries and settings, its own container,
// outgoing connections; no program started), built from the kernel's own
// mechanisms: no new privileges, Landlock for files, TCP bind, signals and abstract
// sockets, and a seccomp filter for the system calls an extension never needs.
// Each applies to the calling thread and to every thread it starts afterwards, so
// the host enters the sandbox before it starts any. See docs/notifications.md, "The
// sandbox".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

// Landlock's rights as the kernel's stable interface numbers them; Debian 12's
// headers stop at ABI 2, so every value is spelt out here.
namespace landlock {
// File system (ABI 1 unless said).
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// Network (ABI 4).
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;
// Scopes (ABI 6).
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;
// The newest ABI whose rights this file knows (7 adds only audit switches); a newer
// kernel gets the rules of this one.
inline constexpr int kNewestKnownABI = 7;
// The rights that apply to a file that is not a directory.
inline constexpr std::uint64_t kFileRights =
    kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
}  // namespace landlock

// The ruleset made for a kernel's Landlock ABI: what it handles (everything the ABI
// knows, so that what no rule grants is refused) and what each kind of place gets.
struct LandlockRules {
  int abi = 0;  // the ABI the rules are made for (at most kNewestKnownABI); 0: none
  std::uint64_t handledFs = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
  // The size of the ruleset attribute that this ABI knows: three 64-bit fields from
  // ABI 6 on, two from 4, one before (the kernel refuses fields it does not know).
  std::size_t attributeSize = 0;
  std::uint64_t readable = 0;  // the bundle, the system's folders
  std::uint64_t store = 0;     // the attachment store
  bool operator==(const LandlockRules&) const = default;
};

// The rules for a kernel that reports `kernelABI` (0 or less: no Landlock). Abstract
// sockets are scoped from ABI 6 on unless `sessionBusIsAbstract`: the bus must stay
// reachable.
LandlockRules landlockRules(int kernelABI, bool sessionBusIsAbstract);

// Whether a D-Bus address (DBUS_SESSION_BUS_ADDRESS, entries separated by ';')
// names an abstract Unix socket.
bool isAbstractBusAddress(std::string_view address);

// Where the sandboxed process may go.
struct SandboxPlaces {
  // Read only: folders (with what lies beneath) and single files. Missing ones are
  // left out.
  std::vector<std::filesystem::path> readable;
  // The attachment store's folder, open: read and write regular files there
  // (create, write, rename within, remove). The rule is made on the descriptor, so
  // no path is looked up again; none when negative. It must exist before the rules
  // are applied: a folder made afterwards cannot be written.
  int storeDescriptor = -1;
  bool sessionBusIsAbstract = false;
};

// The places of the extension host: `bundle` (the extension's own folder, the
// .appex), the system's folders and files that libcurl, OpenSSL, the resolver,
// GLib/gdk-pixbuf and sd-bus read (found by tracing real runs), and the folder
// beside each resolver file that is a link elsewhere (/etc/resolv.conf into /run,
// rewritten there by renames); the store's open folder as given; the bus from
// `sessionBusAddress` (DBUS_SESSION_BUS_ADDRESS, or null).
SandboxPlaces extensionHostPlaces(const std::filesystem::path& bundle, int storeDescriptor,
                                  const char* sessionBusAddress);

// What the kernel took.
struct Confinement {
  int noNewPrivilegesError = 0;  // the errno of each part the kernel refused; 0: in force
  int landlockABI = 0;           // as the kernel reports it; 0 without Landlock
  int landlockError = 0;         // ENOSYS: not in this kernel, EOPNOTSUPP: disabled at boot
  int seccompError = 0;
  // The process's threads when the Landlock rules were applied: any beside the
  // caller was started too early and is not under them.
  int threads = 1;
};

// Confines the calling process: no new privileges, then the Landlock rules for
// `places` (best effort to what the kernel offers), then the seccomp filter. Call
// while the process has one thread; threads started before keep Landlock's freedom
// (the seccomp filter reaches them, it is synchronised to every thread). Never fails:
// a part the kernel lacks or refuses is left out and reported in the result.
Confinement enterSandbox(const SandboxPlaces& places);

// The parts of the sandbox missing under `confinement`, for one line on standard
// error ("Landlock (not in this kernel)", "Landlock TCP bind (ABI 4)", ...); none
// when complete.
std::vector<std::string> missingParts(const Confinement& confinement);

// The line the host writes when parts are missing, without its program name; none
// when nothing is missing.
std::optional<std::string> missingPartsLine(const Confinement& confinement);

}  // namespace platform::sandbox
