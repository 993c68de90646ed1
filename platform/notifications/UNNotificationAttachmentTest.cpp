/*
 * Exercises attachment creation against real files in a temporary directory: one accepted file in
 * detail, a table of names with the refusal each must get, and the URL scheme and type hint cases.
 * The expected codes also pin the order of the checks, since several of the files would fail more
 * than one of them or pass the later ones.
 */
#include "platform/notifications/UNNotificationAttachment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

using tavro::testing::TempDir;
using tavro::testing::writeFile;

// GoogleTest builds a new fixture object for each test, so no test sees files that another wrote
// through dir.
class UNNotificationAttachmentTest : public ::testing::Test {
 protected:
  TempDir dir{"tavro-attachment"};
};

TEST_F(UNNotificationAttachmentTest, AcceptsANonEmptyImageFileAndKeepsItInPlace) {
  // The escape ends at P, which is no hex digit, so the literal is four bytes. They are no
  // complete image, which is enough because only size and name are examined.
  writeFile(dir.path() / "art.png", "\x89PNG");
  const URL url = URL::fileURLWithPath(dir.path() / "art.png");
  auto attachment = UNNotificationAttachment::attachmentWithIdentifier("tavro.artwork", url);
  // An ASSERT, so that the test stops before the result is dereferenced below.
  ASSERT_TRUE(attachment.ok()) << attachment.error().description;
  EXPECT_EQ((*attachment)->identifier(), "tavro.artwork");
  EXPECT_EQ((*attachment)->url(), url);
  EXPECT_EQ((*attachment)->type(), UTType::png());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "art.png"));
}

TEST_F(UNNotificationAttachmentTest, RefusesWhatCannotBeShown) {
  writeFile(dir.path() / "empty.png", "");
  writeFile(dir.path() / "notes.txt", "text");
  writeFile(dir.path() / "noextension", "bytes");
  writeFile(dir.path() / "art.qqq", "bytes");
  writeFile(dir.path() / "song.mp3", "ID3");
  // The .png names of the folder and the pipe would pass the type check, so only the file mode can
  // refuse them.
  std::filesystem::create_directory(dir.path() / "folder.png");
  // A FIFO has no writer here, but stat does not open it and so cannot block.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);

  struct Row {
    const char* name;
    std::optional<UNErrorCode> refusal;  // absent: accepted
  };
  const Row rows[] = {
      {"missing.png", UNErrorCode::attachmentInvalidURL},
      {"folder.png", UNErrorCode::attachmentInvalidURL},
      {"pipe.png", UNErrorCode::attachmentInvalidURL},
      {"empty.png", UNErrorCode::attachmentInvalidFileSize},
      {"notes.txt", UNErrorCode::attachmentUnrecognizedType},
      {"noextension", UNErrorCode::attachmentUnrecognizedType},
      {"art.qqq", UNErrorCode::attachmentUnrecognizedType},
      {"song.mp3", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "id", URL::fileURLWithPath(dir.path() / row.name));
    // An accepted row has no error to look at, so the loop moves on before the checks of domain
    // and code.
    if (!row.refusal) {
      EXPECT_TRUE(attachment.ok());
      continue;
    }
    ASSERT_FALSE(attachment.ok());
    EXPECT_EQ(attachment.error().domain, kUNErrorDomain);
    EXPECT_EQ(attachment.error().code, static_cast<long>(*row.refusal));
  }
}

TEST_F(UNNotificationAttachmentTest, RefusesAURLThatIsNotAFileURLAndHonoursATypeHint) {
  writeFile(dir.path() / "art", "GIF89a");
  // The path part is that of the file just written, so it is the https scheme that gets this
  // refused, not a missing file.
  auto remote = UNNotificationAttachment::attachmentWithIdentifier(
      "id", *URL::fromString("https://h" + (dir.path() / "art").string()));
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().code, static_cast<long>(UNErrorCode::attachmentInvalidURL));

  // The name "art" has no extension, so the type can come only from the hint.
  auto hinted = UNNotificationAttachment::attachmentWithIdentifier(
      "id", URL::fileURLWithPath(dir.path() / "art"), {.typeHint = UTType::gif()});
  ASSERT_TRUE(hinted.ok());
  EXPECT_EQ((*hinted)->type(), UTType::gif());

  // A hint passes through the same showable check as an extension's type, and plain text is
  // neither an image nor audiovisual content.
  auto hintedText = UNNotificationAttachment::attachmentWithIdentifier(
      "id", URL::fileURLWithPath(dir.path() / "art"),
      {.typeHint = UTType::typeWithIdentifier("public.plain-text")});
  ASSERT_FALSE(hintedText.ok());
  EXPECT_EQ(hintedText.error().code, static_cast<long>(UNErrorCode::attachmentUnrecognizedType));
}

}  // namespace
}  // namespace platform
