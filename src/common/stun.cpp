// The STUN message writer and reader; no I/O here (see stun_client.cpp).
#include "common/stun.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace libtovarind::common {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_method = 0x0001;
// A message type mixes method and class bits; this mask picks the class. Success 0x0101 & 0x0110
// gives 0x0100, error 0x0111 gives 0x0110, and a request 0x0001 gives 0.
constexpr std::uint16_t class_mask = 0x0110;
constexpr std::uint16_t class_success = 0x0100;
constexpr std::uint16_t class_error = 0x0110;

constexpr std::uint16_t attr_mapped_address = 0x0001;
constexpr std::uint16_t attr_error_code = 0x0009;
constexpr std::uint16_t attr_xor_mapped_address = 0x0020;
constexpr std::uint16_t attr_software = 0x8022;

// Type 2 bytes, length 2, cookie 4 and transaction id 12; the length field does not count these
// 20.
constexpr std::size_t header_size = 20;
// The longest reason phrase we keep from an error response.
constexpr std::size_t max_reason = 128;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The value of a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute; none when it is malformed.
std::optional<udp::endpoint> read_address(std::span<const std::uint8_t> value, bool xored,
                                          const StunTransactionId& id) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(&value[2]);
  // The port is masked with the upper half of the cookie, 0x2112: a received 0x3326 becomes
  // 0x1234.
  if (xored) port ^= static_cast<std::uint16_t>(stun_magic_cookie >> 16);
  std::uint8_t mask[16];
  // The address mask is the cookie in network order followed by the 12 id bytes. IPv4 uses just
  // the first four, so a received 0xE1 at the front becomes 0xE1 ^ 0x21 = 0xC0.
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(stun_magic_cookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), mask + 4);
  // Family and exact size must agree: 4 + 4 bytes for IPv4, 4 + 16 for IPv6 below. Other pairings
  // yield none.
  if (family == 0x01 && value.size() == 8) {
    asio::ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
    return udp::endpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == 0x02 && value.size() == 20) {
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
    return udp::endpoint(asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

// "STUN error response: 420 Unknown Attribute", the reason cut short and kept printable: it
// comes from the network and ends up in the log.
std::string error_response_text(std::span<const std::uint8_t> value) {
  if (value.size() < 4) return "STUN error response";
  // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth:
  // bytes 4 and 20 give 4 * 100 + 20 = 420.
  const int code = (value[2] & 0x07) * 100 + value[3];
  std::string reason;
  for (std::size_t i = 4; i < value.size() && reason.size() < max_reason; ++i) {
    const char c = static_cast<char>(value[i]);
    // Bytes of 0x80 and up become '?' whether char is signed (negative, below 0x20) or not (above
    // 0x7f), so a multi-byte character turns into several.
    reason += c >= 0x20 && c < 0x7f ? c : '?';
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason.empty() ? fmt::format("STUN error response: {}", code)
                        : fmt::format("STUN error response: {} {}", code, reason);
}

StunReply not_ours(std::string why) { return {StunReplyKind::NotOurs, std::nullopt, std::move(why)}; }
StunReply malformed(std::string why) {
  return {StunReplyKind::Malformed, std::nullopt, std::move(why)};
}


}  // namespace

std::vector<std::uint8_t> build_stun_binding_request(const StunTransactionId& id,
                                                     std::string_view software) {
  std::vector<std::uint8_t> out;
  // Attributes are padded to 4 bytes: a text of 5 gives 8, and a body of 4 + 8 = 12. The
  // attribute's own length stays 5, while the message length counts the padding.
  const std::size_t padded = (software.size() + 3) & ~std::size_t{3};
  const std::size_t body = software.empty() ? 0 : 4 + padded;
  put16(out, binding_request);
  put16(out, static_cast<std::uint16_t>(body));
  put32(out, stun_magic_cookie);
  out.insert(out.end(), id.begin(), id.end());
  if (!software.empty()) {
    put16(out, attr_software);
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    out.resize(header_size + body, 0);
  }
  return out;
}

// Decides in two stages: until cookie, id, method and class match, a datagram is NotOurs; after
// that a fault in it is Malformed. The wait loop of stun_binding_query ignores both and goes on
// listening.
StunReply parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                      const StunTransactionId& id) {
  if (datagram.size() < header_size) return not_ours("shorter than a STUN header");
  const std::uint8_t* p = datagram.data();
  const std::uint16_t type = be16(p);
  if ((type & 0xC000) != 0) return not_ours("not a STUN message");
  if (be32(p + 4) != stun_magic_cookie) return not_ours("wrong magic cookie");
  if (!std::equal(id.begin(), id.end(), p + 8)) return not_ours("another transaction");
  if ((type & ~class_mask) != binding_method) return not_ours("not a Binding message");
  const std::uint16_t cls = type & class_mask;
  if (cls != class_success && cls != class_error) return not_ours("not a response");

  const std::size_t length = be16(p + 2);
  // Must match exactly, so that the attribute walk below can take the datagram's end as the
  // message's end.
  if (length % 4 != 0 || header_size + length != datagram.size())
    return malformed(fmt::format("STUN message length {} does not fit a datagram of {} bytes",
                                 length, datagram.size()));

  std::optional<udp::endpoint> xor_mapped, mapped;
  bool seen_xor = false, seen_mapped = false;
  std::optional<std::string> error_text;
  for (std::size_t at = header_size; at < datagram.size();) {
    if (datagram.size() - at < 4) return malformed("STUN attribute header past the end");
    const std::uint16_t attr = be16(p + at);
    const std::size_t len = be16(p + at + 2);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // Checked before the value is cut out; the subtraction cannot wrap, as four bytes are known to
    // remain.
    if (datagram.size() - at - 4 < padded)
      return malformed(fmt::format("STUN attribute 0x{:04x} runs past the end", attr));
    const auto value = datagram.subspan(at + 4, len);
    // Only the first attribute of a type counts.
    if (attr == attr_xor_mapped_address && !seen_xor) {
      // Set even when reading fails, so a later attribute of this type cannot stand in for a
      // broken first one.
      seen_xor = true;
      xor_mapped = read_address(value, true, id);
    } else if (attr == attr_mapped_address && !seen_mapped) {
      seen_mapped = true;
      mapped = read_address(value, false, id);
    } else if (attr == attr_error_code && !error_text) {
      error_text = error_response_text(value);
    }
    // A value of 5 bytes moves on by 4 + 8 = 12; an empty one still moves by 4, so the loop ends.
    at += 4 + padded;
  }

  if (cls == class_error)
    return {StunReplyKind::ErrorResponse, std::nullopt, error_text.value_or("STUN error response")};
  // The plain address is the fallback, also when the XOR one was there but unreadable.
  if (xor_mapped) return {StunReplyKind::Mapped, xor_mapped, {}};
  if (mapped) return {StunReplyKind::Mapped, mapped, {}};
  return malformed(seen_xor || seen_mapped ? "malformed mapped address in STUN response"
                                           : "no mapped address in STUN response");
}

}  // namespace libtovarind::common
