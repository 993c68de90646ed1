/*
 * Looks up uniform types in one fixed table by identifier, MIME type or filename extension, and
 * answers whether one type inherits from another. Each lookup scans the table in order and wraps a
 * pointer to the matching entry in a UTType; the accessors read back through that pointer. Since a
 * type is its entry's address, equality and the end of a conformance walk are pointer comparisons.
 * Parents are stored as names and resolved through the same table while walking.
 */
#include "platform/types/UTType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace platform {

namespace {

// The size check comes first because this form of std::equal reads as many characters from b as a
// has, and would run past a shorter b.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char can
           // hold for bytes above 0x7F, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's characters, so these must outlive the result. Text made only of
// spaces and tabs shrinks to empty.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The views point at the string literals of the table, which live as long as the program. An entry
// built from temporary strings would leave them dangling.
struct UTType::Entry {
  std::string identifier;
  std::vector<std::string_view> parents;
  std::vector<std::string_view> mimeTypes;   // the first is the preferred one
  std::vector<std::string_view> extensions;  // the first is the preferred one
};

namespace {

using Entry = UTType::Entry;

// The registry. Parents name entries of this table; the first MIME type and the
// first extension of an entry are its preferred ones.
const std::vector<Entry>& registry() {
  // Built once, on the first call, and const from then on. UTType values keep pointers to the
  // elements, so anything that made the vector reallocate would invalidate them.
  static const std::vector<Entry> table = {
      {"public.item", {}, {}, {}},
      {"public.content", {}, {}, {}},
      {"public.composite-content", {"public.content"}, {}, {}},
      {"public.data", {"public.item"}, {"application/octet-stream"}, {}},
      {"public.directory", {"public.item"}, {}, {}},
      {"public.folder", {"public.directory"}, {}, {}},
      {"public.url", {"public.data"}, {}, {}},
      {"public.file-url", {"public.url"}, {}, {}},

      {"public.image", {"public.data", "public.content"}, {}, {}},
      {"public.jpeg",
       {"public.image"},
       {"image/jpeg", "image/jpg", "image/pjpeg"},
       {"jpeg", "jpg", "jpe"}},
      {"public.png", {"public.image"}, {"image/png"}, {"png"}},
      {"com.compuserve.gif", {"public.image"}, {"image/gif"}, {"gif"}},
      {"public.tiff", {"public.image"}, {"image/tiff"}, {"tiff", "tif"}},
      {"com.microsoft.bmp", {"public.image"}, {"image/bmp", "image/x-bmp"}, {"bmp"}},
      {"com.microsoft.ico",
       {"public.image"},
       {"image/vnd.microsoft.icon", "image/x-icon"},
       {"ico"}},
      {"public.heif", {"public.image"}, {"image/heif"}, {"heif"}},
      {"public.heic", {"public.heif"}, {"image/heic"}, {"heic"}},
      {"org.webmproject.webp", {"public.image"}, {"image/webp"}, {"webp"}},
      {"public.avif", {"public.image"}, {"image/avif"}, {"avif"}},
      {"public.svg-image", {"public.image", "public.xml"}, {"image/svg+xml"}, {"svg"}},

      {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
      {"public.audio", {"public.audiovisual-content"}, {}, {}},
      {"public.mp3", {"public.audio"}, {"audio/mpeg", "audio/mp3"}, {"mp3"}},
      {"public.mpeg-4-audio", {"public.audio"}, {"audio/mp4", "audio/m4a", "audio/x-m4a"}, {"m4a"}},
      {"com.microsoft.waveform-audio",
       {"public.audio"},
       {"audio/wav", "audio/x-wav", "audio/vnd.wave"},
       {"wav"}},
      {"public.aiff-audio", {"public.audio"}, {"audio/aiff", "audio/x-aiff"}, {"aiff", "aif"}},
      {"org.xiph.flac", {"public.audio"}, {"audio/flac"}, {"flac"}},
      {"public.movie", {"public.audiovisual-content"}, {}, {}},
      {"public.mpeg-4", {"public.movie"}, {"video/mp4"}, {"mp4"}},
      {"com.apple.quicktime-movie", {"public.movie"}, {"video/quicktime"}, {"mov", "qt"}},
      {"public.mpeg", {"public.movie"}, {"video/mpeg"}, {"mpeg", "mpg"}},
      {"public.avi", {"public.movie"}, {"video/avi", "video/x-msvideo"}, {"avi"}},
      {"org.webmproject.webm", {"public.movie"}, {"video/webm"}, {"webm"}},

      {"public.text", {"public.data", "public.content"}, {}, {}},
      {"public.plain-text", {"public.text"}, {"text/plain"}, {"txt", "text"}},
      {"public.utf8-plain-text", {"public.plain-text"}, {}, {}},
      {"public.html", {"public.text"}, {"text/html"}, {"html", "htm"}},
      {"public.xml", {"public.text"}, {"application/xml", "text/xml"}, {"xml"}},
      {"public.json", {"public.text"}, {"application/json"}, {"json"}},
      {"public.comma-separated-values-text", {"public.text"}, {"text/csv"}, {"csv"}},
      {"public.rtf", {"public.text"}, {"text/rtf", "application/rtf"}, {"rtf"}},
      {"public.source-code", {"public.plain-text"}, {}, {}},
      {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"application/pdf"}, {"pdf"}},
      {"org.openxmlformats.wordprocessingml.document",
       {"public.data", "public.composite-content"},
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
       {"docx"}},
      {"org.openxmlformats.spreadsheetml.sheet",
       {"public.data", "public.composite-content"},
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
       {"xlsx"}},

      {"public.archive", {"public.data"}, {}, {}},
      {"public.zip-archive", {"public.archive"}, {"application/zip"}, {"zip"}},
      {"org.gnu.gnu-zip-archive",
       {"public.archive"},
       {"application/gzip", "application/x-gzip"},
       {"gz"}},
      {"public.tar-archive", {"public.archive"}, {"application/x-tar"}, {"tar"}},
  };
  return table;
}

const Entry* findIdentifier(std::string_view identifier) {
  for (const Entry& entry : registry()) {
    if (equalsIgnoringCase(entry.identifier, identifier)) return &entry;
  }
  return nullptr;
}

// For names written in this source, such as parents and the fixed types, where a miss is a
// programming error. Identifiers from callers go through findIdentifier, which reports a miss as
// null.
const Entry& require(std::string_view identifier) {
  const Entry* entry = findIdentifier(identifier);
  if (entry == nullptr) std::abort();  // a name below that is missing from the table
  return *entry;
}

// Walks up the parents depth first and stops at the first path that reaches `other`. For
// public.svg-image against public.text, the public.image branch ends without a match, then
// public.xml leads to public.text. Nothing records visited entries, so a cycle among the parents
// could recurse without end.
bool entryConformsTo(const Entry& entry, const Entry& other) {
  if (&entry == &other) return true;
  return std::any_of(entry.parents.begin(), entry.parents.end(), [&](std::string_view parent) {
    return entryConformsTo(require(parent), other);
  });
}

}  // namespace

std::optional<UTType> UTType::typeWithIdentifier(std::string identifier) {
  if (const Entry* entry = findIdentifier(identifier)) return UTType(entry);
  return std::nullopt;
}

std::optional<UTType> UTType::typeWithMIMEType(std::string mimeType, const UTType& conformingTo) {
  std::string_view essence = mimeType;
  // For "image/png; q=1" find gives 9, which leaves "image/png". Without a ';' it gives npos, and
  // substr keeps the whole text.
  essence = trimmed(essence.substr(0, essence.find(';')));
  if (essence.empty()) return std::nullopt;
  for (const Entry& entry : registry()) {
    const bool listed =
        std::any_of(entry.mimeTypes.begin(), entry.mimeTypes.end(),
                    [&](std::string_view m) { return equalsIgnoringCase(m, essence); });
    // Conformance is part of the match, so a listed entry that fails it does not end the search.
    // "image/png" conforming to public.audio finds public.png, rejects it and ends up absent.
    if (listed && entryConformsTo(entry, *conformingTo.entry_)) return UTType(&entry);
  }
  return std::nullopt;
}

// The text is compared as given, with no trimming: "PNG" finds public.png, while ".png" finds
// nothing.
std::optional<UTType> UTType::typeWithFilenameExtension(std::string extension) {
  if (extension.empty()) return std::nullopt;
  for (const Entry& entry : registry()) {
    const bool listed =
        std::any_of(entry.extensions.begin(), entry.extensions.end(),
                    [&](std::string_view e) { return equalsIgnoringCase(e, extension); });
    if (listed) return UTType(&entry);
  }
  return std::nullopt;
}

// These fixed types abort the program if their identifier is dropped from the table or respelled
// there beyond letter case.
UTType UTType::jpeg() { return UTType(&require("public.jpeg")); }
UTType UTType::png() { return UTType(&require("public.png")); }
UTType UTType::gif() { return UTType(&require("com.compuserve.gif")); }
UTType UTType::image() { return UTType(&require("public.image")); }
UTType UTType::audio() { return UTType(&require("public.audio")); }
UTType UTType::audiovisualContent() { return UTType(&require("public.audiovisual-content")); }
UTType UTType::data() { return UTType(&require("public.data")); }
UTType UTType::content() { return UTType(&require("public.content")); }
UTType UTType::item() { return UTType(&require("public.item")); }

// The reference is to the table's string, not to this object, so it stays usable after the UTType
// is gone.
const std::string& UTType::identifier() const { return entry_->identifier; }

// For public.jpeg this gives "jpeg", not "jpg", because the order in the table decides.
std::optional<std::string> UTType::preferredFilenameExtension() const {
  if (entry_->extensions.empty()) return std::nullopt;
  return std::string(entry_->extensions.front());
}

// Independent of the extension: public.data has a MIME type but no extension, and public.image has
// neither.
std::optional<std::string> UTType::preferredMIMEType() const {
  if (entry_->mimeTypes.empty()) return std::nullopt;
  return std::string(entry_->mimeTypes.front());
}

// The direction matters: public.png conforms to public.image, but not the other way round, since
// the walk only goes up.
bool UTType::conformsTo(const UTType& other) const {
  return entryConformsTo(*entry_, *other.entry_);
}

}  // namespace platform
