/*
 * Exercises the store behind registration.json on a real file system, each test under its own
 * temporary data home. A test makes a store, calls load and save, and judges the outcome by the
 * short text of the describe overloads, the file's bytes, and the names and modes left in the
 * folder. Cases that could hang, or that need another user or a small mount, do their work in a
 * forked child, whose findings come back as text for the parent to compare. Such a test prepares
 * the files and modes before the fork, because the child works on what it finds there.
 */
#include "runner_setup/RegistrationStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/ScopedEnv.h"
#include "tests/fixtures/TempDir.h"

namespace runner_setup {
namespace {
namespace fs = std::filesystem;
using tavro::testing::ChildResult;
using tavro::testing::entriesOf;
using tavro::testing::modeOf;
using tavro::testing::readFile;
using tavro::testing::runInChild;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

// Spelled out here instead of asked of the store, so that the comparison of store.url() with
// file() checks the store's location independently.
constexpr char kFolder[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";

// Only domain and code take part in the comparisons, as in "NSPOSIXErrorDomain 22"; the wording of
// an error's description can change without breaking a row.
std::string describe(const platform::Error& e) { return e.domain + " " + std::to_string(e.code); }
std::string describe(const platform::Result<void>& r) { return r ? "ok" : describe(r.error()); }
// An absent build prints nothing while an empty one prints "R=", so a file holding {} and one
// holding an empty registeredBuild stay distinguishable. With only a pending step the text starts
// with a space: "{ P=(42,registering)}".
std::string describe(const RegistrationState& s) {
  std::string out = "{";
  if (s.registeredBuild) out += "R=" + *s.registeredBuild;
  if (s.pending)
    out += " P=(" + s.pending->build + "," + std::string(phaseName(s.pending->phase)) + ")";
  return out + "}";
}
// Record and error share one text form, so a single expected column can hold either outcome.
std::string describe(const platform::Result<RegistrationState>& r) {
  return r ? describe(*r) : describe(r.error());
}

// A store under a fresh XDG_DATA_HOME.
class RegistrationStoreTest : public ::testing::Test {
 protected:
  fs::path dataHome() const { return tmp_.path() / "data"; }
  fs::path folder() const { return dataHome() / kFolder; }
  fs::path file() const { return folder() / "registration.json"; }

  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
  // returns a store. Tests where making is meant to fail call RegistrationStore::make themselves.
  RegistrationStore makeStore() {
    auto store = RegistrationStore::make(platform::FileSystem::real());
    EXPECT_TRUE(store) << store.error().description;
    return std::move(store).value();
  }

  // tmp_ has to stay declared before env_: the initializer of env_ calls dataHome(), which reads
  // tmp_.path(), and members are constructed in declaration order.
  TempDir tmp_;
  ScopedEnv env_{"XDG_DATA_HOME", dataHome().string()};
};

// The rows append the code to this prefix; the trailing space matches the separator that describe
// puts between domain and code.
const std::string kDecoding = "TavroRunnerSetup.DecodingError ";

TEST_F(RegistrationStoreTest, LoadFollowsTheReadingRules) {
  struct Row {
    // A std::string, because some rows hold a NUL. Those use the s suffix, since a plain literal
    // converted to std::string would be cut at the first NUL.
    std::string contents;
    std::string expected;
  };
  using namespace std::string_literals;
  // The rows run by error code: 0 for contents that are not one whole JSON text, or are too large;
  // 1 for a value of the wrong type; 2 for a pending step whose build or phase is missing or null;
  // 3 for a phase string that is not known, case included. At the top level null counts as absent,
  // and unknown keys are ignored at both levels. For the size limit, "{}" plus 1048574 spaces is
  // exactly 1048576 bytes and loads, while one more space is refused.
  const Row rows[] = {
      {"{}", "{}"},
      {R"({"registeredBuild":"42"})", "{R=42}"},
      {R"({"registeredBuild":""})", "{R=}"},
      {R"({"registeredBuild":"41","pending":{"build":"42","phase":"unregistering"}})",
       "{R=41 P=(42,unregistering)}"},
      {R"({"pending":{"phase":"registering","build":"42"},"registeredBuild":"41"})",
       "{R=41 P=(42,registering)}"},
      {R"( { "registeredBuild" : null , "pending" : null } )", "{}"},
      {R"({"registeredBuild":"42","extra":[1,{}],"pending":{"build":"43","phase":"registering","x":null}})",
       "{R=42 P=(43,registering)}"},
      {"{\"registeredBuild\":\"\\u00e9\xc3\xa9\"}", "{R=\xc3\xa9\xc3\xa9}"},
      {"", kDecoding + "0"},
      {"   ", kDecoding + "0"},
      {"not json", kDecoding + "0"},
      {R"({"registeredBuild":"42")", kDecoding + "0"},
      {"{} {}", kDecoding + "0"},
      {"{\"registeredBuild\":\"\xff\"}", kDecoding + "0"},
      // The whole file is the text: a NUL ends nothing.
      {"{\"registeredBuild\":\"1\"}\0anything"s, kDecoding + "0"},
      {"{\"registeredBuild\":\"1\"}\0"s, kDecoding + "0"},
      {"{\"registeredBuild\":\"1\0\"}"s, kDecoding + "0"},
      // A record is a few hundred bytes: up to 1 MiB is read, more is refused.
      {"{}" + std::string(1024 * 1024 - 2, ' '), "{}"},
      {"{}" + std::string(1024 * 1024 - 1, ' '), kDecoding + "0"},
      {"null", kDecoding + "1"},
      {"[]", kDecoding + "1"},
      {R"("42")", kDecoding + "1"},
      {R"({"registeredBuild":42})", kDecoding + "1"},
      {R"({"registeredBuild":["42"]})", kDecoding + "1"},
      {R"({"pending":"42"})", kDecoding + "1"},
      {R"({"pending":{"build":42,"phase":"registering"}})", kDecoding + "1"},
      {R"({"pending":{"build":"42","phase":1}})", kDecoding + "1"},
      {R"({"pending":{"build":"42"}})", kDecoding + "2"},
      {R"({"pending":{"phase":"registering"}})", kDecoding + "2"},
      {R"({"pending":{"build":null,"phase":"registering"}})", kDecoding + "2"},
      {R"({"pending":{"build":"42","phase":null}})", kDecoding + "2"},
      {R"({"pending":{}})", kDecoding + "2"},
      {R"({"pending":{"build":"42","phase":"Registering"}})", kDecoding + "3"},
      {R"({"pending":{"build":"42","phase":""}})", kDecoding + "3"},
  };
  // One store serves the whole table while the file changes underneath it, so a load that returned
  // a remembered record would fail from the second row on.
  RegistrationStore store = makeStore();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contents);
    writeFile(file(), row.contents);
    EXPECT_EQ(describe(store.load()), row.expected);
    EXPECT_TRUE(readFile(file()) == row.contents) << "load must not touch the file";
  }
}

TEST_F(RegistrationStoreTest, LoadingAMissingFileYieldsTheEmptyRecordAndCreatesNothing) {
  RegistrationStore store = makeStore();
  EXPECT_EQ(store.url(), file());
  // A missing file is a normal first start, unlike an existing file of zero bytes, which is a
  // decoding error in the table above.
  EXPECT_EQ(describe(store.load()), "{}");
  EXPECT_EQ(entriesOf(folder()), std::set<std::string>{});
}

TEST_F(RegistrationStoreTest, SaveWritesExactlyTheseBytesAndReadsThemBack) {
  struct Row {
    RegistrationState state;
    const char* bytes;
  };
  // Fixes the written form: no whitespace, registeredBuild before pending, build before phase, and
  // absent values left out instead of written as null. In the last row the quote, backslash and
  // newline are escaped, while the two UTF-8 bytes of the accented letter go out as they are.
  const Row rows[] = {
      {{}, "{}"},
      {{"42", std::nullopt}, R"({"registeredBuild":"42"})"},
      {{"41", Pending{"42", Phase::unregistering}},
       R"({"registeredBuild":"41","pending":{"build":"42","phase":"unregistering"}})"},
      {{std::nullopt, Pending{"42", Phase::registering}},
       R"({"pending":{"build":"42","phase":"registering"}})"},
      {{"4\"2\\\n\xc3\xa9", std::nullopt}, "{\"registeredBuild\":\"4\\\"2\\\\\\n\xc3\xa9\"}"},
  };
  RegistrationStore store = makeStore();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    ASSERT_EQ(describe(store.save(row.state)), "ok");
    EXPECT_EQ(readFile(file()), row.bytes);
    EXPECT_EQ(describe(store.load()), describe(row.state));
  }
  // After five saves only the record remains, so a successful save leaves no temporary file
  // behind.
  EXPECT_EQ(entriesOf(folder()), std::set<std::string>{"registration.json"});
}

TEST_F(RegistrationStoreTest, MembersOfOtherKeysAreNotKept) {
  RegistrationStore store = makeStore();
  // Holds a foreign key at both levels and has phase before build, so the bytes after the save
  // show both the dropping and the fixed key order.
  writeFile(
      file(),
      R"({"other":1,"registeredBuild":"42","pending":{"note":"x","phase":"registering","build":"43"}})");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.save(*loaded));
  EXPECT_EQ(readFile(file()),
            R"({"registeredBuild":"42","pending":{"build":"43","phase":"registering"}})");
}

TEST_F(RegistrationStoreTest, ABuildThatIsNotUtf8FailsToEncodeAndWritesNothing) {
  RegistrationStore store = makeStore();
  // An earlier record has to exist here: its survival shows that a failed encoding leaves the file
  // alone. The byte 0xff cannot occur in UTF-8.
  ASSERT_TRUE(store.save({"41", std::nullopt}));
  EXPECT_EQ(describe(store.save({"4\xff", std::nullopt})), "TavroRunnerSetup.EncodingError 0");
  EXPECT_EQ(readFile(file()), R"({"registeredBuild":"41"})");
}

TEST_F(RegistrationStoreTest, MakingCreatesMissingFoldersWith0700AndLeavesExistingOnesAlone) {
  // Nothing exists below the temporary directory's "data" yet, so this call has to create both
  // levels. The returned store is dropped; only the effect of making it matters.
  makeStore();
  EXPECT_EQ(modeOf(dataHome()), 0700u);
  EXPECT_EQ(modeOf(folder()), 0700u);

  // The two modes differ from 0700 and from each other, so a second make that reset either folder
  // would show.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dataHome().c_str(), 0750), 0);
  makeStore();
  EXPECT_EQ(modeOf(folder()), 0755u);
  EXPECT_EQ(modeOf(dataHome()), 0750u);
}

TEST_F(RegistrationStoreTest, MakingFailsWithTheFileSystemErrorAndKeepsWhatItCreated) {
  // A regular file takes the folder's name, so creating the folder fails with EEXIST, which
  // arrives as the code of an NSPOSIXErrorDomain error.
  writeFile(folder(), "a file where the folder should be");
  auto store = RegistrationStore::make(platform::FileSystem::real());
  ASSERT_FALSE(store);
  EXPECT_EQ(describe(store.error()), "NSPOSIXErrorDomain " + std::to_string(EEXIST));
  EXPECT_TRUE(fs::is_directory(dataHome()));
}

TEST_F(RegistrationStoreTest, AFolderInTheFilesPlaceFailsLoadAndSaveAndStays) {
  RegistrationStore store = makeStore();
  // Writing a file below registration.json turns that name into a directory that is not empty.
  // Save must report EISDIR instead of replacing it, and must leave no temporary file beside it.
  writeFile(file() / "inside", "kept");
  EXPECT_EQ(describe(store.load()), "NSPOSIXErrorDomain " + std::to_string(EISDIR));
  EXPECT_EQ(describe(store.save({"42", std::nullopt})),
            "NSPOSIXErrorDomain " + std::to_string(EISDIR));
  EXPECT_EQ(readFile(file() / "inside"), "kept");
  EXPECT_EQ(entriesOf(folder()), std::set<std::string>{"registration.json"});
}

// A child that skipped is skipped by the test's own body: GTEST_SKIP() ends only the
// function it is written in.
void expectDone(const ChildResult& result, const std::string& expected) {
  // The kind comes first, so that a child that did not finish shows its own text. The ASSERT ends
  // only this helper; the calling test goes on.
  ASSERT_EQ(result.kind, ChildResult::Kind::done) << result.text;
  EXPECT_EQ(result.text, expected);
}

// A FIFO blocked the app for ever, /dev/zero was read until memory ran out.
TEST_F(RegistrationStoreTest, ARecordThatIsNoRegularFileFailsAtOnceAndStays) {
  RegistrationStore store = makeStore();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const std::string refused = "NSPOSIXErrorDomain " + std::to_string(EINVAL);
  // The load runs in a child with a five-second alarm. If it blocked, SIGALRM would end the child
  // and expectDone would fail, instead of the whole test run hanging.
  expectDone(runInChild([&] {
               ::alarm(5);
               return describe(store.load());
             }),
             refused);
  EXPECT_TRUE(fs::is_fifo(file()));
  fs::remove(file());
  // The path now leads through a link to a character device without an end. The same EINVAL is
  // expected, and the is_symlink check looks at the link itself, not at its target.
  fs::create_symlink("/dev/zero", file());
  expectDone(runInChild([&] {
               ::alarm(5);
               return describe(store.load());
             }),
             refused);
  EXPECT_TRUE(fs::is_symlink(file()));
}

// A killed save leaves its temporary file; the next pass's store removes it.
TEST_F(RegistrationStoreTest, MakingRemovesTheTemporaryFilesOfAKilledSave) {
  RegistrationStore store = makeStore();
  ASSERT_TRUE(store.save({"41", std::nullopt}));
  // The contents stop in the middle of a value, as after an interrupted write. The neighbouring
  // notes.txt shows that the cleanup picks by name and does not empty the folder.
  writeFile(folder() / ".registration.json.k1ll3d.tmp", R"({"registeredBuild":"4)");
  writeFile(folder() / "notes.txt", "the user's own");
  // Making a second store does the cleanup; the first one is used again afterwards and still loads
  // the record.
  makeStore();
  EXPECT_EQ(entriesOf(folder()), (std::set<std::string>{"registration.json", "notes.txt"}));
  EXPECT_EQ(describe(store.load()), "{R=41}");
}

TEST_F(RegistrationStoreTest, WithoutPermissionLoadFailsAndSaveKeepsTheOldRecord) {
  RegistrationStore store = makeStore();
  ASSERT_TRUE(store.save({"41", std::nullopt}));
  // The directories above are opened for searching, so that the refusals come from the record's
  // folder and file and not from a parent the child cannot enter.
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(dataHome(), fs::perms(0755));
  // Without the owner's bits, which stop an owner who is not root; as root the child
  // is another user, whom they stop as well.
  fs::permissions(folder(), fs::perms(0555));
  // Two separate refusals follow: the file without mode bits stops the load, and the folder
  // without write permission stops the save from creating its temporary file.
  fs::permissions(file(), fs::perms::none);
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
      return tavro::testing::skipBecause(why);
    return describe(store.load()) + ", " + describe(store.save({"42", std::nullopt}));
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "NSPOSIXErrorDomain " + std::to_string(EACCES) + ", NSPOSIXErrorDomain " +
                        std::to_string(EACCES));
  // The parent needs its read permission back before it can compare the bytes.
  fs::permissions(file(), fs::perms(0600));
  EXPECT_EQ(readFile(file()), R"({"registeredBuild":"41"})");
  EXPECT_EQ(entriesOf(folder()), std::set<std::string>{"registration.json"});
}

// Mode 0300 (write and search, no read) is a folder the user may give the app:
// saves there succeed and load back, though the folder cannot be opened for its sync.
TEST_F(RegistrationStoreTest, AFolderThatCannotBeReadStillTakesSaves) {
  RegistrationStore store = makeStore();
  ASSERT_TRUE(store.save({"41", std::nullopt}));
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(dataHome(), fs::perms(0755));
  // Folder and file go to the user the child becomes, so that the owner bits of mode 0300 are the
  // ones that apply to it.
  for (const fs::path& p : {folder(), file()}) {
    ASSERT_EQ(tavro::testing::giveToChildUser(p), "");
  }
  fs::permissions(folder(), fs::perms(0300));
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
      return tavro::testing::skipBecause(why);
    // Making the store again inside the child matters: make looks for leftover temporary files,
    // and must still succeed in a folder whose names cannot be listed.
    auto again = RegistrationStore::make(platform::FileSystem::real());
    if (!again) return "make: " + describe(again.error());
    const std::string saved = describe(again->save({"42", Pending{"43", Phase::registering}}));
    return saved + ", " + describe(again->load());
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "ok, {R=42 P=(43,registering)}");
  EXPECT_EQ(modeOf(folder()), 0300u);
}

TEST_F(RegistrationStoreTest, ASaveThatRunsOutOfSpaceMidwayKeepsTheOldRecord) {
  // The mount point has to exist before the child can mount over it.
  fs::create_directories(dataHome());
  const ChildResult child = runInChild([&]() -> std::string {
    // The file system holds 32 KiB: enough for the small record, not for the large one. The folder
    // is inspected in the child too, since the child made the mount.
    if (auto why = tavro::testing::mountPrivateTmpfs(dataHome(), 32 * 1024); !why.empty())
      return tavro::testing::skipBecause(why);
    auto store = RegistrationStore::make(platform::FileSystem::real());
    if (!store || !store->save({"41", std::nullopt})) return "setup failed";
    // 65536 bytes are twice the size of the mount, so the write runs out of space however little
    // the first record takes.
    const RegistrationState huge{std::string(64 * 1024, '9'), std::nullopt};
    std::string out = describe(store->save(huge)) + ", " + describe(store->load());
    // The names come in sorted order, each after a space, so a leftover temporary file would
    // change the returned text.
    for (const auto& name : entriesOf(folder())) out += " " + name;
    return out;
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "NSPOSIXErrorDomain " + std::to_string(ENOSPC) + ", {R=41} registration.json");
}

// A process that saves in a loop is killed at random moments; whatever moment the
// kill hits, the file holds one of the records written, whole.
TEST_F(RegistrationStoreTest, KilledMidSaveTheFileAlwaysHoldsOneWholeRecord) {
  std::vector<RegistrationState> records;
  for (int i = 0; i < 6; ++i) {
    // Sizes from a few bytes to several pages, so that a torn write would show.
    const std::string build = std::to_string(i) + std::string(static_cast<size_t>(i) * 3000, 'b');
    // The leading digit makes each record distinct. Record 0 is the single character "0"; record 5
    // has a build of 15001 characters and, being odd, a pending build one longer.
    records.push_back(i % 2 ? RegistrationState{build, Pending{build + "n", Phase::unregistering}}
                            : RegistrationState{build, std::nullopt});
  }
  RegistrationStore store = makeStore();
  // Without a first whole record, a kill before the saver's first finished save would leave no
  // file, and the empty record that load returns matches none of the six.
  ASSERT_TRUE(store.save(records[0]));

  constexpr int kKills = 200;
  // Seeded anew for each run, so the kill moments differ between runs; the delays reach from 0 to
  // 8 milliseconds.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 8000);
  std::set<size_t> seen;
  for (int kill = 0; kill < kKills; ++kill) {
    // The saver says when it starts; the delay counts from its first save, however
    // slowly the child started.
    auto saver = tavro::testing::ChildProcess::fork(
        [&]() -> int {
          (void)!::write(1, "r", 1);
          // Starts at 1 because record 0 is already on disk, then cycles through 2, 3, 4, 5, 0 and
          // on. The loop has no exit; only the kill ends it.
          for (size_t i = 1;; ++i) (void)store.save(records[i % records.size()]);
        },
        {.out = tavro::testing::Stream::capture()});
    ASSERT_TRUE(saver.started()) << saver.failure();
    ASSERT_TRUE(saver.waitForOutput("r", std::chrono::seconds(30)))
        << "the saver " << saver.describe();
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ASSERT_TRUE(saver.signal(SIGKILL));
    // The load may start only once the saver is gone, or it could read while a save is still under
    // way.
    const auto status = saver.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the saver " << saver.describe();
    ASSERT_TRUE(status->signalled);
    // Uses the parent's first store and makes no new one, so temporary files left by earlier kills
    // are still around and must not disturb the load.
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << "after kill " << kill << ": " << loaded.error().description;
    // Compares whole records. An index that reaches 6 means the file holds none of those written.
    size_t index = 0;
    while (index < records.size() && records[index] != *loaded) ++index;
    ASSERT_LT(index, records.size())
        << "after kill " << kill << " the file holds an unknown record";
    seen.insert(index);
  }
  // Unless the saves really ran and were cut at different points, the test proved nothing.
  EXPECT_GE(seen.size(), 2u);
}

}  // namespace
}  // namespace runner_setup
