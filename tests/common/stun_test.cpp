// The STUN client: the Binding request it sends, how it reads answers, and queries against a
// real STUN server (coturn) and against loopback sockets that answer wrongly or not at all.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/ipv6_detection.hpp"
#include "common/stun.hpp"
#include "common/stun_peer.hpp"
#include "ipc/ipc_test_util.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace libtovarind::common;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// The sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE "test vector" with its
// padding, XOR-MAPPED-ADDRESS 192.0.2.1:32853 or [2001:db8:1234:5678:11:2233:4455:6677]:32853,
// MESSAGE-INTEGRITY and FINGERPRINT. The integrity bytes here are placeholders: the client does
// not check them.
const StunTransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                     0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// The cookie and then the same twelve bytes as `kVectorId`. The two must stay equal, or every
// message built here would be rejected for its transaction id.
const Bytes kHeaderRest = {0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                           0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// The length field says 11, the text without its padding; the sixteenth byte, 0x20, is padding
// that a reader has to step over to find the next attribute.
const Bytes kSoftware = {0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                         0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20};
// The port is XORed with the top half of the cookie, 0xa147 ^ 0x2112 = 0x8055 = 32853, and the
// address with the whole cookie, 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1.
const Bytes kXorV4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// Here the address is XORed with the cookie followed by the transaction id, so it decodes
// correctly only together with `kVectorId`.
const Bytes kXorV6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                      0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
// The fingerprint value is made up as well, so the sample responses parse only as long as the
// client ignores it.
const Bytes kIntegrityAndFingerprint = {
    0x00, 0x08, 0x00, 0x14, 1,    2,    3,    4,    5,    6,    7,    8,    9, 10, 11, 12,
    13,   14,   15,   16,   17,   18,   19,   20,   0x80, 0x28, 0x00, 0x04, 1, 2,  3,  4};
// MAPPED-ADDRESS 127.0.0.1:5000, as an older server sends it.
const Bytes kMappedV4 = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x13, 0x88, 127, 0, 0, 1};

// A message of `type` with these attributes and the header's length field set to fit.
Bytes message(std::uint16_t type, std::initializer_list<Bytes> attributes) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  // The length counts the attributes without the 20-byte header. The attributes must come already
  // padded: the IPv4 sample has 16 + 12 + 32 = 60 bytes of them, giving 0x00 0x3c and an 80-byte
  // datagram.
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), kHeaderRest.begin(), kHeaderRest.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Works on a copy, so one sample can serve many cases; an offset past the end throws instead of
// writing outside the buffer.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}

std::string shown(const StunReply& r) {
  // Indexed by the enumerator's value, so the names must keep the order of `StunReplyKind`.
  const char* kinds[] = {"Mapped", "ErrorResponse", "NotOurs", "Malformed"};
  std::string s = kinds[static_cast<int>(r.kind)];
  if (r.address) s += " " + endpoint_text(*r.address);
  return s;
}

}  // namespace

TEST(StunTest, BindingRequestCarriesCookieIdAndSoftware) {
  const Bytes request = build_stun_binding_request(kVectorId, "tovarind");
  // The length 0x0c is the attribute's 4-byte header plus the 8 letters, which need no padding.
  const Bytes expected = {0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7,
                          0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22,
                          0x00, 0x08, 't',  'o',  'v',  'a',  'r',  'i',  'n',  'd'};
  EXPECT_EQ(request, expected);
  // The client's own name, padded to a multiple of four.
  const Bytes standard = build_stun_binding_request(kVectorId);
  EXPECT_EQ(standard.size() % 4, 0u);
  EXPECT_EQ(standard[3], standard.size() - 20);
  // The name starts at 24, after the 20-byte message header and the attribute's own 4 bytes.
  EXPECT_EQ(std::string(standard.begin() + 24, standard.begin() + 24 + stun_software.size()),
            stun_software);
}

TEST(StunTest, ResponsesAreReadOrRejected) {
  const Bytes v4 = message(0x0101, {kSoftware, kXorV4, kIntegrityAndFingerprint});
  const Bytes v6 = message(0x0101, {kSoftware, kXorV6, kIntegrityAndFingerprint});
  StunTransactionId other_id = kVectorId;
  // One flipped bit is enough. The IPv4 address would still decode, as its XOR does not use the
  // id, so only the id comparison can reject this case.
  other_id[11] ^= 1;
  struct Case {
    const char* name;
    Bytes datagram;
    std::string expected;
    StunTransactionId id = kVectorId;
  };
  // The patched offsets follow the layout: 0 is the type, 3 the low length byte, 4 the cookie, 20
  // the first attribute. In the IPv4 sample offset 35 is the padding byte of the software name,
  // and 0x40 and 0x38 (64 and 56) lie on either side of the true length 60. In a message with one
  // attribute, 22 and 23 hold that attribute's length, so 0x0c claims 12 bytes where 8 remain.
  const Case cases[] = {
      {"IPv4 sample response", v4, "Mapped 192.0.2.1:32853"},
      {"IPv6 sample response", v6, "Mapped [2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"MAPPED-ADDRESS only, from an older server", message(0x0101, {kMappedV4}),
       "Mapped 127.0.0.1:5000"},
      {"XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS", message(0x0101, {kMappedV4, kXorV6}),
       "Mapped [2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"only the first XOR-MAPPED-ADDRESS counts", message(0x0101, {kXorV4, kXorV6}),
       "Mapped 192.0.2.1:32853"},
      {"nonzero padding bytes are fine", with(v4, 35, 0xee), "Mapped 192.0.2.1:32853"},
      {"empty datagram", {}, "NotOurs"},
      {"one byte short of a header", Bytes(v4.begin(), v4.begin() + 19), "NotOurs"},
      {"wrong magic cookie", with(v4, 4, 0x22), "NotOurs"},
      {"wrong transaction id", v4, "NotOurs", other_id},
      {"top bits set: not STUN", with(v4, 0, 0x41), "NotOurs"},
      {"a Binding request", message(0x0001, {kXorV4}), "NotOurs"},
      {"an indication", message(0x0011, {kXorV4}), "NotOurs"},
      {"another method", message(0x0103, {kXorV4}), "NotOurs"},
      {"length field longer than the datagram", with(v4, 3, 0x40), "Malformed"},
      {"length field shorter than the datagram", with(v4, 3, 0x38), "Malformed"},
      {"datagram cut inside an attribute", Bytes(v4.begin(), v4.end() - 4), "Malformed"},
      {"attribute length past the end", with(message(0x0101, {kXorV4}), 23, 0x0c), "Malformed"},
      {"attribute length far past the end", with(message(0x0101, {kXorV4}), 22, 0xff),
       "Malformed"},
      {"success without an address", message(0x0101, {kSoftware}), "Malformed"},
      {"no attributes at all", message(0x0101, {}), "Malformed"},
      {"unknown address family", message(0x0101, {with(kXorV4, 5, 0x03)}), "Malformed"},
      {"IPv6 family with an IPv4 length", message(0x0101, {with(kXorV4, 5, 0x02)}), "Malformed"},
      {"error response", message(0x0111, {kXorV4}), "ErrorResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text holds kind and address together, so a rejected datagram or an error response must
    // also yield no address, even if it carries one.
    EXPECT_EQ(shown(parse_stun_binding_response(c.datagram, c.id)), c.expected);
  }
}

TEST(StunTest, ErrorResponseNamesCodeAndReasonInPrintableText) {
  // The length 20 covers four bytes for the code, where class 4 and number 20 make 420, and
  // sixteen of reason text.
  const Bytes error_code = {0x00, 0x09, 0x00, 0x14, 0, 0, 4, 20, 'U', 'n', 'k', 'n',
                            'o',  'w',  'n',  ' ',  'A', 't', 't', 'r', 0x1b, 0xff, ' ', ' '};
  const auto reply = parse_stun_binding_response(message(0x0111, {error_code}), kVectorId);
  EXPECT_EQ(reply.kind, StunReplyKind::ErrorResponse);
  // The two unprintable bytes, 0x1b and 0xff, each become a question mark and the trailing blanks
  // are dropped.
  EXPECT_EQ(reply.detail, "STUN error response: 420 Unknown Attr??");
}

namespace {

// A socket bound to [::]:0 and one query on it.
kvt_common::Result<udp::endpoint> query(const udp::endpoint& server, StunQuerySettings settings = {},
                                        std::uint16_t* local_port = nullptr) {
  asio::io_context io(1);
  // An IPv6 socket serves both families here, since IPv4 servers are given in mapped form.
  udp::socket socket(io, udp::endpoint(asio::ip::address_v6::any(), 0));
  // Read before the query, because the socket is closed when this function returns.
  if (local_port) *local_port = socket.local_endpoint().port();
  // The 30 s limit lies well above the client's own 10 s deadline, so the client's result arrives
  // first.
  return ipc_test::run_until_done(io, stun_binding_query(socket, server, settings), 30s);
}

udp::endpoint endpoint(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

}  // namespace

TEST(StunTest, RealServerReportsTheSourceAddressOverIpv6AndIpv4) {
  kvt_test::StunPeer peer;
  std::uint16_t local_port = 0;
  auto v6 = query(endpoint("::1", peer.port()), {}, &local_port);
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  // The socket is bound to the wildcard address, so ::1 can only come from what the server saw;
  // the port ties the answer to this socket.
  EXPECT_EQ(*v6, endpoint("::1", local_port));

  // Through the IPv4-mapped address the request travels over IPv4, and so does the answer.
  auto v4 = query(endpoint("::ffff:127.0.0.1", peer.port()), {}, &local_port);
  ASSERT_TRUE(v4.has_value()) << v4.error().text();
  // The result is a plain IPv4 endpoint, not the mapped form used to reach the server.
  EXPECT_EQ(*v4, endpoint("127.0.0.1", local_port));
}

TEST(StunTest, SilentServerGetsTheRequestEverySecondUntilTheDeadline) {
  asio::io_context peer_io(1);
  udp::socket silent(peer_io, endpoint("::1", 0));
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    // A blocking receive would never see `stop` once the requests end, and the join below would
    // hang.
    silent.non_blocking(true);
    std::uint8_t buf[1500];
    while (!stop) {
      boost::system::error_code ec;
      // With nothing waiting the call fails and returns 0, so only datagrams of at least a full
      // header are counted.
      if (silent.receive(asio::buffer(buf), 0, ec) >= 20) ++received;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Scaled down ten times from the client's standard 1 s and 10 s.
  const auto started = std::chrono::steady_clock::now();
  // Requests at 0, 100, ... 900 ms make ten. The bounds 8 and 11 leave room for late timers and
  // for one more request right at the deadline.
  auto r = query(silent.local_endpoint(), {.overall_timeout = 1000ms, .retransmit_interval = 100ms});
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  counter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "deadline has elapsed");
  EXPECT_GE(took, 1000ms);
  EXPECT_GE(received.load(), 8);
  EXPECT_LE(received.load(), 11);
  // The real defaults are checked as values, since waiting them out would take ten seconds.
  EXPECT_EQ(StunQuerySettings{}.overall_timeout, 10000ms);
  EXPECT_EQ(StunQuerySettings{}.retransmit_interval, 1000ms);
}

TEST(StunTest, ClosedPortEndsInTheRefusalAtTheDeadline) {
  // A port that was free a moment ago: the host answers each request with port-unreachable.
  std::uint16_t port;
  {
    // The scope closes the socket, which frees the port before the query uses it.
    asio::io_context io;
    udp::socket probe(io, endpoint("::1", 0));
    port = probe.local_endpoint().port();
  }
  auto r = query(endpoint("::1", port), {.overall_timeout = 500ms, .retransmit_interval = 100ms});
  ASSERT_FALSE(r.has_value());
  // The refusal is reported in place of the deadline text that a silent server gives; 111 is
  // ECONNREFUSED on Linux.
  EXPECT_EQ(r.error().text(), "Connection refused (os error 111)");
}

TEST(StunTest, DatagramsThatAreNotTheAnswerAreSkipped) {
  // A scripted server: junk, an answer to another transaction, then the real answer; then a
  // second query that gets an error response.
  asio::io_context peer_io(1);
  udp::socket server(peer_io, endpoint("::1", 0));
  std::thread script([&] {
    std::uint8_t buf[1500];
    // Each round answers one request: the first with success (0x0101), the second with an error
    // response (0x0111).
    for (int round = 0; round < 2; ++round) {
      udp::endpoint from;
      const std::size_t n = server.receive_from(asio::buffer(buf), from);
      if (n < 20) return;
      // Copying the request's header keeps its cookie and random transaction id; only type and
      // length are then overwritten.
      Bytes answer(buf, buf + 20);
      answer[0] = 0x01;
      answer[1] = round == 0 ? 0x01 : 0x11;
      answer[2] = 0;
      answer[3] = static_cast<std::uint8_t>(kXorV4.size());
      Bytes other = answer;
      // Changes the last byte of the id, so this datagram belongs to no request of the client.
      other[19] ^= 0xff;
      // 192.0.2.1:32853 XORed with the cookie alone, so any transaction id reads the same.
      answer.insert(answer.end(), kXorV4.begin(), kXorV4.end());
      other.insert(other.end(), kXorV4.begin(), kXorV4.end());
      const Bytes junk = {1, 2, 3};
      // The real answer goes last, so the query succeeds only if it keeps listening after the two
      // others.
      server.send_to(asio::buffer(junk), from);
      server.send_to(asio::buffer(other), from);
      server.send_to(asio::buffer(answer), from);
    }
  });
  auto first = query(server.local_endpoint());
  // This query has its own socket and port, so nothing left over from the first can reach it.
  auto second = query(server.local_endpoint());
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the program.
  script.join();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, endpoint("192.0.2.1", 32853));
  ASSERT_FALSE(second.has_value());
  // The scripted answer has no error-code attribute, so the text ends without a number or reason.
  EXPECT_EQ(second.error().text(), "STUN error response");
}
