/*
 * Checks how UTType finds a type from an identifier, a MIME type or a filename extension, and how
 * the types it finds compare and conform. The two lookup tests walk tables in which a null
 * expected value means that the lookup must find nothing. The MIME test gets its constraint type
 * through the identifier lookup, so a break there shows up in both.
 */
#include "platform/types/UTType.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UTTypeTest, IdentifierLookupKnowsRealTypesAndNothingElse) {
  struct Row {
    const char* identifier;
    const char* registered;  // nullptr: unknown
  };
  static constexpr Row kRows[] = {
      {"public.jpeg", "public.jpeg"},
      {"public.png", "public.png"},
      {"com.compuserve.gif", "com.compuserve.gif"},
      {"public.heic", "public.heic"},
      {"org.webmproject.webp", "org.webmproject.webp"},
      {"public.mp3", "public.mp3"},
      {"public.mpeg-4", "public.mpeg-4"},
      {"com.adobe.pdf", "com.adobe.pdf"},
      {"public.plain-text", "public.plain-text"},
      {"public.zip-archive", "public.zip-archive"},
      {"public.data", "public.data"},
      {"public.content", "public.content"},
      {"PUBLIC.PNG", "public.png"},  // identifiers are case-insensitive
      {"public.jpg", nullptr},
      {"image/png", nullptr},
      {"com.tavro.artwork", nullptr},
      {"", nullptr},
      {"public.png ", nullptr},
  };
  for (const Row& row : kRows) {
    // The rows share the same assertion lines, so the trace is what names the failing row.
    SCOPED_TRACE(row.identifier);
    const auto type = UTType::typeWithIdentifier(row.identifier);
    if (row.registered == nullptr) {
      EXPECT_FALSE(type.has_value());
    } else {
      // ASSERT, because the next line dereferences the optional; a miss here ends the test and the
      // later rows are not run.
      ASSERT_TRUE(type.has_value());
      // Compared with the registered spelling, not with the input: "PUBLIC.PNG" has to come back
      // as "public.png".
      EXPECT_EQ(type->identifier(), row.registered);
    }
  }
}

TEST(UTTypeTest, MIMETypeLookupIgnoresParametersAndCaseAndHonoursConformance) {
  // A known MIME type still gives nothing when its type does not conform to the constraint:
  // "image/png" is found under public.data and public.image, but not under public.audio.
  struct Row {
    const char* mime;
    const char* conformingTo;
    const char* expected;  // nullptr: none
  };
  static constexpr Row kRows[] = {
      {"image/png", "public.data", "public.png"},
      {"image/jpeg", "public.data", "public.jpeg"},
      {"image/gif", "public.data", "com.compuserve.gif"},
      {"IMAGE/PNG", "public.data", "public.png"},
      {"Image/Jpeg; charset=binary", "public.data", "public.jpeg"},
      {"  image/gif ;q=1", "public.data", "com.compuserve.gif"},
      {"text/plain; charset=utf-8", "public.data", "public.plain-text"},
      {"application/pdf", "public.data", "com.adobe.pdf"},
      {"image/png", "public.image", "public.png"},
      {"image/png", "public.audio", nullptr},
      {"text/html", "public.image", nullptr},
      {"image/x-unknown", "public.data", nullptr},
      {"image/pngx", "public.data", nullptr},
      {"", "public.data", nullptr},
      {";", "public.data", nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mime + std::string(" / ") + row.conformingTo);
    // The constraint is dereferenced unchecked, so conformingTo in a new row must be a registered
    // identifier.
    const auto type =
        UTType::typeWithMIMEType(row.mime, *UTType::typeWithIdentifier(row.conformingTo));
    if (row.expected == nullptr) {
      EXPECT_FALSE(type.has_value());
    } else {
      ASSERT_TRUE(type.has_value());
      EXPECT_EQ(type->identifier(), row.expected);
    }
  }
}

TEST(UTTypeTest, EqualityIsOfTheTypesThemselvesNotConformance) {
  EXPECT_EQ(UTType::png(), *UTType::typeWithIdentifier("public.png"));
  EXPECT_EQ(UTType::jpeg(), *UTType::typeWithMIMEType("image/jpeg", UTType::data()));
  EXPECT_FALSE(UTType::png() == UTType::jpeg());
  EXPECT_FALSE(UTType::png() == UTType::image());
  EXPECT_TRUE(UTType::png().conformsTo(UTType::image()));
  EXPECT_TRUE(UTType::png().conformsTo(UTType::data()));
  EXPECT_TRUE(UTType::png().conformsTo(UTType::png()));
  // Conformance runs one way, from the specific type to the general one; line by line above, a
  // type also conforms to itself.
  EXPECT_FALSE(UTType::image().conformsTo(UTType::png()));
  EXPECT_TRUE(UTType::typeWithIdentifier("public.heic")->conformsTo(UTType::image()));
  EXPECT_TRUE(UTType::typeWithIdentifier("public.mp3")->conformsTo(UTType::audiovisualContent()));
  // The dereference also needs public.json to be registered, or the test has no type to ask.
  EXPECT_FALSE(UTType::typeWithIdentifier("public.json")->conformsTo(UTType::image()));
}

TEST(UTTypeTest, PreferredFilenameExtensions) {
  EXPECT_EQ(UTType::jpeg().preferredFilenameExtension(), "jpeg");
  EXPECT_EQ(UTType::png().preferredFilenameExtension(), "png");
  EXPECT_EQ(UTType::gif().preferredFilenameExtension(), "gif");
  EXPECT_EQ(UTType::data().preferredFilenameExtension(), std::nullopt);
  // Several extensions can lead to one type: "JPG" finds jpeg, whose preferred extension is
  // "jpeg". The lookup ignores case.
  EXPECT_EQ(UTType::typeWithFilenameExtension("JPG"), UTType::jpeg());
  EXPECT_EQ(UTType::typeWithFilenameExtension("png"), UTType::png());
  EXPECT_EQ(UTType::typeWithFilenameExtension("xyz"), std::nullopt);
  EXPECT_EQ(UTType::typeWithFilenameExtension(""), std::nullopt);
}

}  // namespace
}  // namespace platform
