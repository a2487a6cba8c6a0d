// URLs read as the URL Standard (WHATWG) reads an absolute URL: its basic URL parser without a
// base URL, and its serialiser. Linear in the input's length; no recursion.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt_common::url {

struct Url {
  std::string scheme;    // lower-cased
  std::string username;  // percent-encoded by the userinfo set ("%" itself is kept)
  std::string password;  // the same; empty when absent
  // The serialised host: a domain after IDNA, an IPv4 address in dotted decimal, "[" + the
  // compressed IPv6 address + "]", or an opaque host (non-special schemes) as written with
  // controls and non-ASCII percent-encoded. Empty for an empty host; none without one.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or the special scheme's default
  bool opaque_path = false;           // then `path` holds exactly one item
  std::vector<std::string> path;      // the path's segments, percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The URL's serialisation ("href").
  std::string href() const;
};

// A text that is no URL gives the failure's text: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character" or "invalid international domain name".
boost::system::result<Url, std::string> parse(std::string_view input);

// Whether the text begins with a scheme and its ":" as `parse` reads it (after the leading
// controls and spaces it skips, ignoring tabs and line breaks). `parse` fails with "relative URL
// without a base" exactly when it does not.
bool has_scheme(std::string_view input);

}  // namespace kvt_common::url
