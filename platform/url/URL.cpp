#include "platform/url/URL.h"

#include <uriparser/Uri.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

class ParsedUri final {
 public:
  explicit ParsedUri(const std::string& text) {
    const char* errorPos = nullptr;
    ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) ==
          URI_SUCCESS;
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() { uriFreeUriMembersA(&uri_); }

  bool ok() const { return ok_; }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

std::string text(const UriTextRangeA& range) {
  if (!present(range)) return {};
  return std::string(range.first, range.afterLast);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parser has already refused malformed escapes, so a '%' here is followed by
// two hex digits; a stray one is kept as it is all the same.
std::string percentDecoded(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Everything but RFC 3986 unreserved characters, sub-delimiters and '@' is escaped;
// ':' too, which would read as a scheme in the first segment of a relative reference.
std::string percentEncodedSegment(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
        c == ';' || c == '=' || c == '@') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace

// For strings built from a parsed URL and escaped segments, which always parse.
URL URL::reparsed(std::string string) {
  auto url = fromString(std::move(string));
  if (!url) std::abort();
  return std::move(*url);
}

std::optional<URL> URL::fromString(std::string string) {
  // A C string would end at the NUL and leave the rest unread.
  if (string.find('\0') != std::string::npos) return std::nullopt;
  ParsedUri parsed(string);
  if (!parsed.ok()) return std::nullopt;
  const UriUriA& uri = parsed.uri();

  URL url;
  if (present(uri.scheme)) url.scheme_ = text(uri.scheme);
  if (present(uri.hostText) && uri.hostText.first != uri.hostText.afterLast) {
    url.host_ = text(uri.hostText);
    const bool literal = uri.hostData.ip6 != nullptr || present(uri.hostData.ipFuture);
    url.encodedHost_ = literal ? "[" + *url.host_ + "]" : *url.host_;
  }
  if (present(uri.portText) && uri.portText.first != uri.portText.afterLast) {
    url.port_ = text(uri.portText);
  }
  if (present(uri.query)) url.query_ = text(uri.query);
  if (present(uri.userInfo)) {
    const std::string userInfo = text(uri.userInfo);
    const auto colon = userInfo.find(':');
    url.user_ = percentDecoded(std::string_view(userInfo).substr(0, colon));
    if (colon != std::string::npos) url.password_ = percentDecoded(userInfo.substr(colon + 1));
  }

  // The path as written: from the first segment's text to the end of the last,
  // with the leading '/' whenever the URL has an authority or an absolute path.
  const bool hasAuthority = present(uri.hostText);
  std::string path;
  if (hasAuthority || uri.absolutePath) path.push_back('/');
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    if (segment != uri.pathHead) path.push_back('/');
    if (present(segment->text)) path.append(segment->text.first, segment->text.afterLast);
  }
  url.encodedPath_ = std::move(path);
  if (hasAuthority) {
    // The authority is what lies between "//" and the path in the original string.
    const char* begin = present(uri.userInfo) ? uri.userInfo.first : uri.hostText.first;
    // IPv6 hosts are written in brackets, which hostText leaves out.
    if (!present(uri.userInfo) && begin > string.c_str() && begin[-1] == '[') --begin;
    const char* end = present(uri.portText) ? uri.portText.afterLast : uri.hostText.afterLast;
    if (*end == ']') ++end;
    url.authority_ = "//" + std::string(begin, end);
  }
  url.string_ = std::move(string);
  return url;
}

URL URL::fileURLWithPath(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute =
      path.is_absolute() ? path : std::filesystem::absolute(path, ignored);
  std::string encoded;
  for (const auto& part : absolute.relative_path()) {
    encoded += '/';
    encoded += percentEncodedSegment(part.string());
  }
  if (encoded.empty() || absolute.filename().empty()) encoded += '/';
  return reparsed("file://" + encoded);
}

std::string URL::path() const { return percentDecoded(encodedPath_); }

bool URL::isFileURL() const {
  if (!scheme_ || scheme_->size() != 4) return false;
  std::string lower;
  for (char c : *scheme_)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "file";
}

URL URL::appendingPathComponent(const std::string& component) const {
  std::string path = encodedPath_;
  if (path.empty() || path.back() != '/') path += '/';
  path += percentEncodedSegment(component);
  std::string s = scheme_ ? *scheme_ + ":" : std::string();
  return reparsed(s + authority_ + path);
}

URL URL::appendingPathExtension(const std::string& extension) const {
  std::string path = encodedPath_;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += '.' + percentEncodedSegment(extension);
  std::string s = scheme_ ? *scheme_ + ":" : std::string();
  return reparsed(s + authority_ + path);
}

}  // namespace platform
