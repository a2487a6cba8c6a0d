// The URL Standard's basic URL parser for absolute URLs (no base URL, no state override), as a
// loop over the input with one state variable. Every byte is looked at a bounded number of
// times: the authority is scanned once for its "@" and once more for its host and port.
//
// Input is taken as UTF-8 bytes. Every byte at or above 0x80 is in every percent-encode set, so
// encoding byte by byte gives the same text as encoding by code point; a host's bytes are
// decoded as UTF-8 by the IDNA step, which refuses what is not UTF-8.
#include "url.hpp"

#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kvt_common::url {

namespace {

// Lies outside 0 to 255, so no input byte, not even NUL or 0xff, can be taken for the end. This
// holds because bytes are cast to unsigned char before they are widened to int.
constexpr int kEof = -1;

// The host functions return these values; parse turns them into text through failure_text just
// before it returns.
enum class Failure {
  MissingScheme,
  EmptyHost,
  InvalidPort,
  InvalidIpv4,
  InvalidIpv6,
  InvalidDomainCharacter,
  InvalidIdna,
};

std::string failure_text(Failure f) {
  switch (f) {
    case Failure::MissingScheme: return "relative URL without a base";
    case Failure::EmptyHost: return "empty host";
    case Failure::InvalidPort: return "invalid port number";
    case Failure::InvalidIpv4: return "invalid IPv4 address";
    case Failure::InvalidIpv6: return "invalid IPv6 address";
    case Failure::InvalidDomainCharacter: return "invalid domain character";
    case Failure::InvalidIdna: return "invalid international domain name";
  }
  return "invalid URL";
}

// These helpers take an int so that kEof can be passed straight in: it falls in no range. They
// test ASCII ranges and do not depend on the locale.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
// Gives -1 for anything that is no hex digit, kEof included, so callers test validity with ">= 0".
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Only `a` is folded, so `lower_b` must already be lower-case or its capitals will not match.
bool ieq(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower_b[i]) return false;
  return true;
}

// The comparison is case-sensitive and relies on parse having lower-cased the scheme. "file" gets
// none here, which is why is_special_scheme names it separately.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// ------------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the input are kept: "%20" stays "%20" and does
// not become "%2520".
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7e) return true;  // C0 controls, DEL and everything past ASCII
  const auto query = [b] { return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; };
  const auto path = [&] {
    return query() || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return query();
    case EncodeSet::SpecialQuery: return query() || b == '\'';
    case EncodeSet::Path: return path();
    case EncodeSet::Userinfo:
      // The range from "[" to "^" covers "[", "\", "]" and "^".
      return path() || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// `c` must be a byte: kEof would be cast to 0xff and written as "%FF", so callers rule it out
// first. For 0xe9 the high half 14 gives "E" and the low half 9 gives "9", so "%E9" is appended.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xf]);
}

// "%" followed by two hex digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digit reads inside the text, so a cut-off "%4" at the end is copied as
    // it is. The text is decoded once: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// Hosts

bool forbidden_host_code_point(unsigned char b) {
  // "%" is not listed, which lets an opaque host keep its escapes. The domain check below adds it,
  // because a "%" left after percent_decode was no valid escape.
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

bool forbidden_domain_code_point(unsigned char b) {
  return forbidden_host_code_point(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

// The IPv6 parser: the address's eight pieces, or none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Starts as all zeros, so the pieces that "::" stands for need no writing.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after "::", or -1 while none was seen. The "::" itself takes up one
  // zero piece for now; the rest of the gap is opened at the end.
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    // Refuses a ninth piece before it could be written past the array.
    if (piece_index == 8) return std::nullopt;
    // The ":" that ends a piece is consumed further down, so one met here is the second of a "::".
    // A second "::" would make the gap's length ambiguous and is refused.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four hex digits; a fifth is then neither ":" nor the end and fails below.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read as hex were the first decimal number of an IPv4 tail, so `p` goes back
    // to read them again. The tail fills two pieces and must therefore start at index 6 or lower.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          // -1 means no digit yet. A 0 followed by another digit is a leading zero, so "0" passes
          // and "01" fails.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: for "192.168" it is first 192, then 192 * 256 + 168 = 0xc0a8.
        // The index moves on after the second and fourth number.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" must have something after it: "1:" fails here, while in "1::" the loop meets
      // the second colon.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after "::" to the end, last one first. "1::2:3" is stored as 1,0,2,3 with
  // compress 2 and two swaps: 3 goes to index 7, then 2 to index 6, and zeros are left between.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as "0". The strict comparison below keeps the
  // first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past the start, the piece before has already written one ":", so one more completes the
      // "::". At index 0 both must be written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The IPv4 number parser: decimal, "0x" hex or "0" octal. Values are clamped above 2^32, which
// every caller refuses anyway, so any length of digits is read without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, which refuses hosts such as "1..2".
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x7f" gives 127 and "017" gives 15. A single "0" is too short for either prefix and is read
  // as decimal, and a bare "0x" leaves no digits and gives 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A clamped value times 16 plus a digit stays far below 2^64, so the next step cannot wrap
  // round.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char ch : input) {
    const int digit = hex_value(static_cast<unsigned char>(ch));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(kClamp, value * radix + static_cast<unsigned>(digit));
  }
  return value;
}

// The parts of a host split on ".", without one trailing empty part.
std::vector<std::string_view> ipv4_parts(std::string_view input) {
  // The parts are views into `input`, which must outlive them. There is at least one part even for
  // empty input, so parse_ipv4 can read the last number without a check.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = input.find('.', start)) != std::string_view::npos;
       start = dot + 1)
    parts.push_back(input.substr(start, dot - start));
  parts.push_back(input.substr(start));
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the host's last part (a trailing dot aside) is a number, which makes the whole host
// an IPv4 address or a failure.
bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  const std::string_view last = input.substr(input.rfind('.') + 1);  // npos + 1 == 0
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers. Each but the last is one byte, and the last fills all the bytes
// that remain.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  const std::vector<std::string_view> parts = ipv4_parts(input);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n numbers the last one covers 5 - n bytes: below 256 for four numbers, below 2^32 for
  // one.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // "1.256" gives 256 + (1 << 24) = 0x01000100, which is 1.0.1.0.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// UTS #46 by libidn2: non-transitional, NFC first, STD3 rules off. libidn2 adds its own
// IDNA2008, hyphen and DNS-length checks, which the URL Standard leaves out; on those exotic
// names its answer stands.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  // On success libidn2 allocates the result, so it is copied and then released with the library's
  // own function. The input is passed without a length, so the caller must have ruled out NUL
  // bytes.
  char* out = nullptr;
  const int rc = ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&out),
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  std::string ascii(out);
  ::idn2_free(out);
  return ascii;
}

// Domain to ASCII: plain ASCII without "xn--" labels is only lower-cased; anything else goes
// through UTS #46.
boost::system::result<std::string, Failure> domain_to_ascii(std::string_view domain) {
  bool fast = true;
  for (std::size_t i = 0; i < domain.size() && fast; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) fast = false;
    // Labels start at the front or after a dot. substr shortens itself near the end, so a shorter
    // remainder simply does not match.
    if ((i == 0 || domain[i - 1] == '.') && ieq(domain.substr(i, 4), "xn--")) fast = false;
  }
  // libidn2 reads up to a NUL; a NUL is a forbidden domain code point whatever IDNA makes of it.
  if (domain.find('\0') != std::string_view::npos) return Failure::InvalidDomainCharacter;
  std::string ascii;
  if (fast) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(lower(static_cast<unsigned char>(c)));
  } else {
    auto mapped = uts46_to_ascii(std::string(domain));
    // An empty result is refused too, as it would give a special URL an empty host.
    if (!mapped || mapped->empty()) return Failure::InvalidIdna;
    ascii = std::move(*mapped);
  }
  // Checked after the mapping, which can turn non-ASCII characters into forbidden ASCII ones.
  // Percent-decoding may have brought in such bytes as well.
  for (char c : ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return Failure::InvalidDomainCharacter;
  return ascii;
}

// The host parser. `input` is not empty unless `opaque`.
boost::system::result<std::string, Failure> parse_host(std::string_view input, bool opaque) {
  // Brackets are tested first, so IPv6 addresses are read and shortened alike for special and
  // other schemes.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Failure::InvalidIpv6;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure::InvalidIpv6;
    return serialize_ipv6(*address);
  }
  // An opaque host is neither decoded nor lower-cased, and digits in it are not read as IPv4.
  // Empty input gives an empty host.
  if (opaque) {
    std::string out;
    for (char c : input) {
      const auto b = static_cast<unsigned char>(c);
      if (forbidden_host_code_point(b)) return Failure::InvalidDomainCharacter;
      append_encoded(out, b, EncodeSet::C0Control);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii.error();
  if (!ends_in_a_number(*ascii)) return std::move(*ascii);
  const auto ipv4 = parse_ipv4(*ascii);
  if (!ipv4) return Failure::InvalidIpv4;
  return fmt::format("{}.{}.{}.{}", *ipv4 >> 24, (*ipv4 >> 16) & 0xff, (*ipv4 >> 8) & 0xff,
                     *ipv4 & 0xff);
}

// ------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// Escaped dots count as dots in both tests, so "%2e%2E" climbs a level just as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && url.path[0].size() == 2 &&
      is_alpha(static_cast<unsigned char>(url.path[0][0])) && url.path[0][1] == ':')
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Each state handles one byte and picks its successor. None of them stands for the end of input;
// the states see that as kEof.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  if (opaque_path) {
    out += path.front();
  } else {
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const std::string& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool has_scheme(std::string_view input) {
  const std::string s = preprocess(input);
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s.front()))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const int c = static_cast<unsigned char>(s[i]);
    if (!(is_alnum(c) || c == '+' || c == '-' || c == '.')) return c == ':';
  }
  return false;
}

boost::system::result<Url, std::string> parse(std::string_view input) {
  const std::string s = preprocess(input);
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto fail = [](Failure f) {
    return boost::system::result<Url, std::string>(boost::system::in_place_error,
                                                   failure_text(f));
  };

  Url url;
  State state = State::SchemeStart;
  // Collects the scheme, then the host, then each path segment in turn. A state clears it before
  // handing on, save for the drive letter case in FileHost.
  std::string buffer;
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t authority_start = 0;  // where the authority's not yet consumed part begins
  std::uint32_t port = 0;
  bool port_digits = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // A backslash counts as a slash for special schemes only. `special` is still false while the
    // scheme is being read.
    const bool slash = c == '/' || (special && c == '\\');
    const bool authority_end = c == kEof || slash || c == '?' || c == '#';
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return fail(Failure::MissingScheme);
        buffer.push_back(lower(c));
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // From here on this cached flag decides how slashes, hosts, empty paths and quotes in
          // the query are treated.
          special = url.special();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // The one item is added at once, so path.front() is valid even if nothing follows, as
            // in "mailto:". "localhost:80" also lands here, with scheme "localhost" and path "80".
            url.opaque_path = true;
            url.path.emplace_back();
            state = State::OpaquePath;
          }
        } else {
          return fail(Failure::MissingScheme);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          authority_start = p;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
          authority_start = p + 1;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        // For "u:p@h@x" the first "@" stores "u" and "p"; the second adds "%40" and "h", so the
        // password is "p%40h" and the host "x".
        if (c == '@') {
          // Everything up to the last "@" is user information; an earlier "@" is kept as %40.
          if (at_sign_seen) {
            (password_token_seen ? url.password : url.username) += "%40";
          }
          at_sign_seen = true;
          for (std::ptrdiff_t i = authority_start; i < p; ++i) {
            const int b = at(i);
            // The first colon separates name from password; later ones belong to the password and
            // are encoded as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::Userinfo);
          }
          authority_start = p + 1;
        } else if (authority_end) {
          if (at_sign_seen && authority_start == p) return fail(Failure::EmptyHost);
          // Goes back to just after the last "@", or to the authority's start if there was none,
          // so that Host reads the bytes this state only scanned.
          p = authority_start - 1;
          state = State::Host;
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(Failure::EmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (authority_end) {
          --p;
          if (special && buffer.empty()) return fail(Failure::EmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Clamping to 65536, one above the largest port, marks a number as too large without
          // overflow however many digits follow. Leading zeros do no harm: "0080" is 80.
          port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
          port_digits = true;
        } else if (authority_end) {
          if (port_digits) {
            if (port > 65535) return fail(Failure::InvalidPort);
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(Failure::InvalidPort);
        }
        break;

      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (authority_end) {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the path's first segment.
            state = State::Path;
          } else {
            if (!buffer.empty()) {
              // No Port state follows a file host, so a colon stays in the buffer and fails as a
              // forbidden character.
              auto host = parse_host(buffer, false);
              if (!host) return fail(host.error());
              url.host = *host == "localhost" ? std::string() : std::move(*host);
              buffer.clear();
            }
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (!slash) --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/". If a slash follows, the next segment supplies what comes
            // after it.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file URL can be a drive letter; "C|" further down is an
            // ordinary segment.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            // Empty segments are kept, so "/a//b" has three: "a", "" and "b".
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // There are no segments or dot handling here, and this set leaves spaces, quotes and
          // slashes as written.
          append_encoded(url.path.front(), c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // The states that lead here create the query first, so it can be dereferenced. A further
          // "?" is ordinary text.
          append_encoded(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // Nothing leaves this state before the end, so a second "#" becomes part of the fragment.
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

}  // namespace kvt_common::url
