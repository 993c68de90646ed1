#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// An RFC 3986 URI reference, parsed with uriparser. Components come back as the
// text held in the string, except where said: the scheme keeps its letter case
// ("HTTPS" stays "HTTPS"), so comparing it with "https" is exact.
class URL final {
 public:
  // Absent when `string` is not a valid URI reference (spaces, a bad percent
  // escape, raw non-ASCII, a backslash, a port that is not a number, a NUL, ...).
  // Relative references parse too; they have no scheme.
  static std::optional<URL> fromString(std::string string);

  // A file URL for an absolute path ("file:///a/b%20c"); a relative path is made
  // absolute against the current directory first.
  static URL fileURLWithPath(const std::filesystem::path& path);

  // The string the URL was made from.
  const std::string& absoluteString() const { return string_; }

  std::optional<std::string> scheme() const { return scheme_; }
  // Without brackets for IPv6. An empty host ("https:///path", "file:///tmp")
  // counts as no host, and so does a URL without an authority ("https:host").
  std::optional<std::string> host() const { return host_; }
  // From the user information before '@': split at the first ':' and each side
  // percent-decoded. Any '@' in the authority gives a user name, possibly empty
  // ("https://@host" and "https://:pw@host" have the user ""), since an HTTP client
  // would send even an empty one as credentials; a ':' gives a password, possibly
  // empty ("https://u:@host").
  std::optional<std::string> user() const { return user_; }
  std::optional<std::string> password() const { return password_; }
  // The path, percent-decoded ("/a/b c" for ".../a/b%20c"); empty when there is none.
  std::string path() const;

  // The parts as written, for handing the URL to a client without a second parse.
  // The host in brackets for an IP literal ("[::1]"); absent like host().
  std::optional<std::string> percentEncodedHost() const { return encodedHost_; }
  // The port's digits as written; absent when there is none or it is empty ("h:/").
  std::optional<std::string> port() const { return port_; }
  const std::string& percentEncodedPath() const { return encodedPath_; }
  // Without the '?'; absent when there is no query.
  std::optional<std::string> percentEncodedQuery() const { return query_; }
  bool isFileURL() const;

  // The URL with `component` appended to its path as one segment (percent-encoded
  // as needed, so a '/' in it stays part of the name). Query and fragment are dropped.
  URL appendingPathComponent(const std::string& component) const;
  // The URL with ".extension" appended to its last path segment.
  URL appendingPathExtension(const std::string& extension) const;

  friend bool operator==(const URL& a, const URL& b) { return a.string_ == b.string_; }

 private:
  URL() = default;
  static URL reparsed(std::string string);
  std::string string_;
  std::optional<std::string> scheme_;
  std::optional<std::string> host_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> encodedHost_;
  std::optional<std::string> port_;
  std::optional<std::string> query_;
  std::string encodedPath_;  // as written, without query or fragment
  std::string authority_;    // "//userinfo@host:port" as written, or empty
};

}  // namespace platform
