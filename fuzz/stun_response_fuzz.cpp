// Fuzzes the reader of STUN Binding responses. Every datagram must be read without crashing,
// whichever transaction it is read for; a mapped address it gives must come out the same from a
// response written afresh around it, in either address attribute.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/stun.hpp"

namespace {

using libtovarind::common::StunReplyKind;
using libtovarind::common::StunTransactionId;

// A success response holding one address attribute for `endpoint`.
std::vector<std::uint8_t> response(const boost::asio::ip::udp::endpoint& endpoint,
                                   const StunTransactionId& id, bool xored) {
  std::uint8_t mask[16] = {0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 12; ++i) mask[4 + i] = id[i];
  const auto address = endpoint.address();
  std::vector<std::uint8_t> bytes;
  if (address.is_v4()) {
    for (auto b : address.to_v4().to_bytes()) bytes.push_back(b);
  } else {
    for (auto b : address.to_v6().to_bytes()) bytes.push_back(b);
  }
  if (xored)
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= mask[i];
  std::uint16_t port = endpoint.port();
  if (xored) port ^= 0x2112;
  const std::size_t value = 4 + bytes.size();
  std::vector<std::uint8_t> out = {0x01, 0x01, 0x00, static_cast<std::uint8_t>(4 + value),
                                   0x21, 0x12, 0xa4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), {0x00, static_cast<std::uint8_t>(xored ? 0x20 : 0x01), 0x00,
                         static_cast<std::uint8_t>(value), 0x00,
                         static_cast<std::uint8_t>(address.is_v4() ? 1 : 2),
                         static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

void check(std::span<const std::uint8_t> datagram, const StunTransactionId& id) {
  const auto reply = libtovarind::common::parse_stun_binding_response(datagram, id);
  if ((reply.kind == StunReplyKind::Mapped) != reply.address.has_value()) {
    std::fprintf(stderr, "an address without a mapped reply, or the other way round\n");
    std::abort();
  }
  if (!reply.address) return;
  for (bool xored : {true, false}) {
    const auto again =
        libtovarind::common::parse_stun_binding_response(response(*reply.address, id, xored), id);
    if (again.kind != StunReplyKind::Mapped || again.address != reply.address) {
      std::fprintf(stderr, "a written response reads differently (%s)\n",
                   xored ? "XOR-MAPPED-ADDRESS" : "MAPPED-ADDRESS");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  // For the transaction the datagram names, so the reader gets past the header checks, and for
  // a fixed one.
  StunTransactionId own{};
  if (size >= 20)
    for (int i = 0; i < 12; ++i) own[i] = data[8 + i];
  check(datagram, own);
  check(datagram, StunTransactionId{});
  return 0;
}
