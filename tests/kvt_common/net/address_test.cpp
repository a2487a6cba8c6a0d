/*
 * Checks the helpers that split a server address into host and port, shift or add a port, and turn
 * an address into a WebSocket URL. Most cases are tables of an input and the exact text expected
 * back. Splitting reports an unusable address as nullopt, while the rewriting helpers hand it back
 * unchanged. The cases on plain text need no set-up; those for the WebSocket URL use a fixture
 * with a temporary home, because the result depends on three stored options. The hand-written
 * address matchers are also compared with std::regex on a table and on random texts.
 */
#include "kvt_common/net/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <utility>

#include "kvt_common/config/config.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using kvt_common::address_with_port;
using kvt_common::offset_port;
using kvt_common::split_host_port;
using kvt_common::websocket_url_for;

namespace {

using Split = std::optional<std::pair<std::string, std::int32_t>>;

// Builds an expected value; the pair turns into a filled optional on return.
Split split(const char* host, std::int32_t port) { return std::pair{std::string(host), port}; }

// The settings the WebSocket choice reads; the rendezvous server is the custom setting.
class AddressTest : public ::testing::Test {
 protected:
  // Writes all three options at each call, so a row of a table never sees a value left by the row
  // before it.
  void settings(const char* allow, const char* rendezvous, const char* api = "") {
    cfg::set_option("allow-websocket", allow);
    cfg::set_option("custom-rendezvous-server", rendezvous);
    cfg::set_option("api-server", api);
  }
  kvt_test::TempHome home_;
};

// The last part must be a decimal number from 1 to 2147483647; a leading "+" is accepted, a blank
// or a sign alone is not. The brackets of an IPv6 address stay in the host. A text that fits no
// IPv6 form may hold just one colon. "cafe:8080" could be two hexadecimal groups and gives no
// port, while "cafe:80801" has five digits after the colon, too many for a group, and so splits as
// host and port.
TEST(AddressSplitTest, HostAndPort) {
  const std::pair<const char*, Split> cases[] = {
      {"rs.tovarind.example:21116", split("rs.tovarind.example", 21116)},
      {"192.0.2.7:21116", split("192.0.2.7", 21116)},
      {"[2001:db8::1]:21116", split("[2001:db8::1]", 21116)},
      {"2001:db8::1", std::nullopt},  // bare IPv6: no port to take
      {"cafe:8080", std::nullopt},    // reads as a bare IPv6 address
      {"cafe:80801", split("cafe", 80801)},
      {"[::1]:21116", std::nullopt},  // no hexadecimal group in front: split at every ":"
      {"[fd00::1]", std::nullopt},
      {"[fd00::1]:21116:1", std::nullopt},
      {"host:1:2", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:-5", std::nullopt},
      {"host:+21116", split("host", 21116)},
      {"host:+", std::nullopt},
      {"host: 1", std::nullopt},
      {"host:2147483647", split("host", 2147483647)},
      {"host:2147483648", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
      {":5", split("", 5)},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(split_host_port(address), expected) << address;
  }
}

// The port is written out again as a number, so "host:+21116" with -1 becomes "host:21115" without
// the plus. The sum needs more than 32 bits: 2147483647 + 1 must come out as 2147483648. An
// address that does not split is returned as it was.
TEST(AddressSplitTest, OffsetPort) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"[2001:db8::1]:21116", -1, "[2001:db8::1]:21115"},
      {"rs.tovarind.example:21116", -1, "rs.tovarind.example:21115"},
      {"192.0.2.7:21116", -1, "192.0.2.7:21115"},
      {"host:+21116", -1, "host:21115"},
      {"host:1", -1, "host:0"},
      {"host:2147483647", 1, "host:2147483648"},  // no wrap-around
      {"cafe:8080", -1, "cafe:8080"},
      {"2001:db8::1", -1, "2001:db8::1"},
      {"host:1:2", -1, "host:1:2"},
      {"host:", -1, "host:"},
      {"host:0", -1, "host:0"},
      {"host", -1, "host"},
      {"[fd00::1]:x", -1, "[fd00::1]:x"},
  };
  for (const auto& [address, offset, expected] : cases) {
    EXPECT_EQ(offset_port(address, offset), expected) << address;
  }
}

// A text in the bare IPv6 form gets brackets and the port, and "beef:80" counts as such a form.
// Another text with a colon in it is left alone, and that includes "::1" and "fd00::", which lack
// a group at one end. Only a text without a colon simply gets the port appended.
TEST(AddressSplitTest, AddressWithPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3:21116"},
      {"10.1.2.3:21118", "10.1.2.3:21118"},
      {"fd00::1", "[fd00::1]:21116"},
      {"FE80::1", "[FE80::1]:21116"},
      {"[fd00::1]:21118", "[fd00::1]:21118"},
      {"[fd00::1]", "[fd00::1]"},
      {"::1", "::1"},
      {"fd00::", "fd00::"},
      {"beef:80", "[beef:80]:21116"},
      {"rs.tovarind.example", "rs.tovarind.example:21116"},
      {"rs.tovarind.example:443", "rs.tovarind.example:443"},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(address_with_port(host, 21116), expected) << host;
  }
}

// The patterns describe a shape and do not validate an address. Octets are limited to 255 but a
// port is any run of digits. The IPv6 form needs a hexadecimal group at both ends, one or two
// colons between groups, and a port if there are brackets.
TEST(AddressSplitTest, Patterns) {
  EXPECT_TRUE(kvt_common::matches_ipv4_pattern("255.255.255.255"));
  EXPECT_TRUE(kvt_common::matches_ipv4_pattern("1.2.3.4:0"));
  EXPECT_FALSE(kvt_common::matches_ipv4_pattern("256.1.1.1"));
  EXPECT_FALSE(kvt_common::matches_ipv4_pattern("1.2.3.4:"));
  // The whole text must fit; a final newline is not overlooked, as an end anchor does in some
  // regex dialects.
  EXPECT_FALSE(kvt_common::matches_ipv4_pattern("1.2.3.4\n"));
  EXPECT_TRUE(kvt_common::matches_ipv6_pattern("a::b"));
  EXPECT_TRUE(kvt_common::matches_ipv6_pattern("[a:b]:1"));
  EXPECT_FALSE(kvt_common::matches_ipv6_pattern("[a:b]"));
  EXPECT_FALSE(kvt_common::matches_ipv6_pattern("a:::b"));
  EXPECT_FALSE(kvt_common::matches_ipv6_pattern("::1"));
}

// The two matchers against their patterns compiled by std::regex, on texts short enough for
// its recursive matcher: a table of texts at the edges of each pattern (the expected values
// written out, and the regex made to agree with them), then random texts made of the
// characters and pieces the patterns are built from.
TEST(AddressPatternTest, MatchersAcceptWhatThePatternsAccept) {
  // Built from the same pattern constants that the matchers are meant to follow, so a change to a
  // pattern alone makes this case fail.
  const std::regex ipv4(kvt_common::ipv4_address_pattern.begin(),
                        kvt_common::ipv4_address_pattern.end());
  const std::regex ipv6(kvt_common::ipv6_address_pattern.begin(),
                        kvt_common::ipv6_address_pattern.end());
  // Each text goes through both pairs, since a text made for one pattern must also be refused
  // correctly by the other.
  const auto check = [&](const std::string& text) {
    EXPECT_EQ(kvt_common::matches_ipv4_pattern(text), std::regex_match(text, ipv4))
        << "ipv4 '" << text << "'";
    EXPECT_EQ(kvt_common::matches_ipv6_pattern(text), std::regex_match(text, ipv6))
        << "ipv6 '" << text << "'";
  };

  using namespace std::string_literals;
  // Octets have one to three digits, leading zeros included, so "099" fits and "0255" does not.
  // The number of IPv6 groups has no upper limit: ten are accepted. The s suffix on the text with
  // \0 keeps the zero character in its length; a plain literal would end before it and match.
  const std::tuple<std::string, bool, bool> cases[] = {
      // text, IPv4 pattern, IPv6 pattern
      {"0.0.0.0", true, false},
      {"000.000.000.000", true, false},
      {"09.9.99.099", true, false},
      {"199.249.250.255", true, false},
      {"256.1.1.1", false, false},
      {"260.1.1.1", false, false},
      {"300.1.1.1", false, false},
      {"0255.1.1.1", false, false},
      {"1.2.3.4:0", true, false},
      {"1.2.3.4:00021116", true, false},
      {"1.2.3.4:", false, false},
      {"1.2.3.4:+1", false, false},
      {"1.2.3.4:1:2", false, false},
      {"1.2.3.4::1", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3", false, false},
      {".1.2.3", false, false},
      {"1..2.3", false, false},
      {"1.2.3.", false, false},
      {"1.2.3.4 ", false, false},
      {"\n1.2.3.4", false, false},
      {"1.2.3.\xd9\xa4", false, false},  // an Arabic-Indic four is no \d
      {"1.2.3.4\0"s, false, false},
      {"", false, false},
      {"a", false, false},
      {"a:b", false, true},
      {"abcd:ef01", false, true},
      {"ABCD::EF01", false, true},
      {"abcde:1", false, false},
      {"a:bcdef", false, false},
      {"a:::b", false, false},
      {":a:b", false, false},
      {"a:b:", false, false},
      {"::1", false, false},
      {"1:2:3:4:5:6:7:8:9:10", false, true},
      {"g:1", false, false},
      {"a:b\n", false, false},
      {"[a:b]:1", false, true},
      {"[a::b]:0099", false, true},
      {"[a:b]", false, false},
      {"[a:b]:", false, false},
      {"[a:b]1", false, false},
      {"[a:b]:1x", false, false},
      {"[a:b]:+1", false, false},
      {"[a]:1", false, false},
      {"[[a:b]:1", false, false},
      {"[a:b]]:1", false, false},
      {"[a:b]:1]:2", false, false},
      {"[a:b:]:1", false, false},
      {"a:b]:1", false, false},
      {"[1.2.3.4]:1", false, false},
  };
  // The matchers are compared with the written values first and with the regex after that, so all
  // three have to agree.
  for (const auto& [text, v4, v6] : cases) {
    EXPECT_EQ(kvt_common::matches_ipv4_pattern(text), v4) << "ipv4 '" << text << "'";
    EXPECT_EQ(kvt_common::matches_ipv6_pattern(text), v6) << "ipv6 '" << text << "'";
    check(text);
  }

  // Pieces near the edges of the patterns: groups of every length, colon runs, octets around
  // 255, ports, brackets, and characters that belong to neither.
  const char* pieces[] = {"a",  "F",   "0",  "9",   "ab", "fff", "1234", "abcde", ":",  "::",
                          ":::", ".",  "25", "255", "256", "199", "249", "[",    "]",  "]:",
                          "+",  "-",   "g",  " ",   "\n", "00"};
  // A fixed seed makes a failing text come back on every run. The engine's sequence is set by the
  // C++ standard, and the plain remainder keeps the choice the same across libraries, which a
  // distribution class would not.
  std::mt19937 random(20);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      // From 0 to 11 pieces, so the empty text occurs too. With pieces of at most five characters
      // the text stays within 55, short enough for the recursive regex matcher.
      const int n = static_cast<int>(random() % 12);
      for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
    } else {
      // Odd rounds pick single characters, which reach mixtures that the ready-made pieces cannot
      // form.
      static constexpr char alphabet[] = "0123456789abcfAFg:.[]+\n";
      const int n = static_cast<int>(random() % 16);
      // The array also holds the terminating zero; subtracting 1 keeps it out of the choice.
      for (int k = 0; k < n; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
    }
    check(text);
  }
}

// Server texts far longer than any real one, as a rendezvous server's list or a settings file
// may hold them: every helper reads them and gives what it gives for their short forms.
TEST_F(AddressTest, LongTextsAreReadLikeShortOnes) {
  settings("Y", "rs.tovarind.example");
  std::string groups;  // about 1 MB of the bare IPv6 form
  // 500,000 pairs and the closing group make 1,000,001 characters. A matcher that recursed once
  // per group could run out of stack here.
  for (int i = 0; i < 500'000; ++i) groups += "a:";
  groups += 'a';
  // The dot comes only after 80,000 characters that fit the IPv6 form, so the matcher has to go
  // almost to the end before it can refuse.
  std::string dotted;  // the text that a list of server texts keeps (it holds a dot)
  for (int i = 0; i < 40'000; ++i) dotted += "a:";
  dotted += "a.b:21116";
  const std::string bracketed = "[" + groups + "]:21116";
  const std::string name = std::string(1'000'000, 'n') + ".example";
  // A million digits still fit the pattern, which does not limit the port's length, but they fit
  // no 32-bit number. Hence this text matches below and yet does not split.
  const std::string ipv4 = "192.0.2.7:" + std::string(1'000'000, '7');

  EXPECT_TRUE(kvt_common::matches_ipv6_pattern(groups));
  // The added colon is the last character, so the refusal can come only after the whole text has
  // been read.
  EXPECT_FALSE(kvt_common::matches_ipv6_pattern(groups + ":"));
  EXPECT_FALSE(kvt_common::matches_ipv6_pattern(dotted));
  EXPECT_TRUE(kvt_common::matches_ipv6_pattern(bracketed));
  EXPECT_TRUE(kvt_common::matches_ipv4_pattern(ipv4));
  EXPECT_FALSE(kvt_common::matches_ipv4_pattern(ipv4 + "x"));

  // Compared with == so that a failure does not print megabytes.
  EXPECT_TRUE(split_host_port(dotted) == std::nullopt);
  EXPECT_TRUE(split_host_port(groups) == std::nullopt);
  EXPECT_TRUE(split_host_port(bracketed) == split(("[" + groups + "]").c_str(), 21116));
  EXPECT_TRUE(split_host_port(name + ":21116") == split(name.c_str(), 21116));
  EXPECT_TRUE(split_host_port(ipv4) == std::nullopt) << "a port beyond 32 bits";

  EXPECT_TRUE(offset_port(dotted, -1) == dotted);
  EXPECT_TRUE(offset_port(groups, -1) == groups);
  EXPECT_TRUE(offset_port(bracketed, -1) == "[" + groups + "]:21115");
  EXPECT_TRUE(offset_port(name + ":21116", -1) == name + ":21115");

  // Texts that do not split come back whole. The bracketed one counts as an IP address and gets
  // port 21116 + 2, while the long name loses its port and gets a path.
  EXPECT_TRUE(websocket_url_for(dotted) == dotted);
  EXPECT_TRUE(websocket_url_for(bracketed) == "ws://[" + groups + "]:21118");
  EXPECT_TRUE(websocket_url_for(name + ":21116") == "ws://" + name + "/ws/id");
  EXPECT_TRUE(websocket_url_for(ipv4) == ipv4);

  EXPECT_TRUE(address_with_port(groups, 21116) == "[" + groups + "]:21116");
  EXPECT_TRUE(address_with_port(bracketed, 21116) == bracketed);
  EXPECT_TRUE(address_with_port(dotted, 21116) == dotted);
  EXPECT_TRUE(address_with_port(name, 21116) == name + ":21116");

  // The rendezvous server's own text is read too, for the port rule.
  settings("Y", dotted.c_str());
  // This server text does not split, so its port counts as 21116 and the target's port becomes
  // 21118.
  EXPECT_EQ(websocket_url_for("192.0.2.7:21116"), "ws://192.0.2.7:21118");
  settings("Y", bracketed.c_str());
  // Here the server's port can be read behind the brackets; it is 21116, so the same port on a
  // name means the /ws/id path.
  EXPECT_EQ(websocket_url_for("host:21116"), "ws://host/ws/id");
}

// An IP target keeps its host and gets its port plus 2: 21117 becomes 21119. The port just below
// the server's, 21115, is treated as the server's own and also gives 21118. A name loses its port:
// those two ports lead to /ws/id, the others to /ws/relay. A target that is already a ws or wss
// URL, or does not split, is returned unchanged.
TEST_F(AddressTest, WebSocketUrlWithTheDefaultRendezvousPort) {
  settings("Y", "rs.tovarind.example");
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"192.0.2.7:65535", "ws://192.0.2.7:65537"},
      {"rs.tovarind.example:21116", "ws://rs.tovarind.example/ws/id"},
      {"rs.tovarind.example:21115", "ws://rs.tovarind.example/ws/id"},
      {"rs.tovarind.example:21117", "ws://rs.tovarind.example/ws/relay"},
      {"relay.tovarind.example:8080", "ws://relay.tovarind.example/ws/relay"},
      {"host:+21116", "ws://host/ws/id"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"2001:db8::1", "2001:db8::1"},
      {"cafe:8080", "cafe:8080"},
      {"cafe:80801", "ws://cafe/ws/relay"},
      {"host:1:2", "host:1:2"},
      {"host:", "host:"},
      {"host:0", "host:0"},
      {"host", "host"},
      {"", ""},
      {"ws://192.0.2.7:1/x", "ws://192.0.2.7:1/x"},
      {"wss://rs.tovarind.example", "wss://rs.tovarind.example"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(websocket_url_for(target), expected) << target;
  }
}

// A name gets wss only if the API server's text starts with https in lower case; "Https" gives ws.
// IP targets stay with ws even then. The scheme does not affect the path: port 9 still leads to
// /ws/relay.
TEST_F(AddressTest, WebSocketSchemeFollowsTheApiServer) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://api.tovarind.example", "rs.tovarind.example:21116", "wss://rs.tovarind.example/ws/id"},
      {"https://api.tovarind.example", "rs.tovarind.example:9", "wss://rs.tovarind.example/ws/relay"},
      {"https://api.tovarind.example", "192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"https://api.tovarind.example", "[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"Https://api.tovarind.example", "rs.tovarind.example:21116", "ws://rs.tovarind.example/ws/id"},
      {"http://api.tovarind.example", "rs.tovarind.example:21116", "ws://rs.tovarind.example/ws/id"},
  };
  for (const auto& [api, target, expected] : cases) {
    settings("Y", "rs.tovarind.example", api);
    EXPECT_EQ(websocket_url_for(target), expected) << api << " " << target;
  }
}

// The special ports move with the server's port. With 30000, both 30000 and 29999 on an IP give
// 30002, while 21116 is an ordinary port there and gives 21118. For a name, 21116 now means
// /ws/relay and 29999 means /ws/id.
TEST_F(AddressTest, PortRuleFollowsTheRendezvousServer) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"rs.tovarind.example:30000", "192.0.2.7:30000", "ws://192.0.2.7:30002"},
      {"rs.tovarind.example:30000", "192.0.2.7:29999", "ws://192.0.2.7:30002"},
      {"rs.tovarind.example:30000", "192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"rs.tovarind.example:30000", "host:21116", "ws://host/ws/relay"},
      {"rs.tovarind.example:30000", "host:29999", "ws://host/ws/id"},
      // A server without a usable port counts as 21116.
      {"rs.tovarind.example:0", "host:21116", "ws://host/ws/id"},
      {"rs.tovarind.example:x", "host:21115", "ws://host/ws/id"},
  };
  for (const auto& [server, target, expected] : cases) {
    settings("Y", server);
    EXPECT_EQ(websocket_url_for(target), expected) << server << " " << target;
  }
}

TEST_F(AddressTest, OnlyAnExactUpperCaseYAllowsWebSocket) {
  for (const char* allow : {"y", "yes", "Y ", " Y", "N", ""}) {
    // The other options are filled with usable values, so an unchanged target can only come from
    // the allow setting.
    settings(allow, "rs.tovarind.example", "https://api.tovarind.example");
    for (const char* target : {"192.0.2.7:21116", "rs.tovarind.example:21116", "[2001:db8::1]:21116"})
      EXPECT_EQ(websocket_url_for(target), target) << "'" << allow << "' " << target;
  }
  // The settings are read at each call.
  settings("Y", "rs.tovarind.example");
  EXPECT_EQ(websocket_url_for("192.0.2.7:21116"), "ws://192.0.2.7:21118");
  // Changes this one option and leaves the server as it was, so the difference between the two
  // results is due to it alone.
  cfg::set_option("allow-websocket", "");
  EXPECT_EQ(websocket_url_for("192.0.2.7:21116"), "192.0.2.7:21116");
}

// The address text is put in front of the domain and the port goes last. An IPv6 address keeps its
// colons and gets no brackets, unlike in address_with_port, because here it is part of a name.
TEST(AddressSplitTest, WildcardDnsName) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(kvt_common::wildcard_dns_name(tcp::endpoint(make_address("192.0.2.7"), 21116),
                                          "ipv6.tovarind.example"),
            "192.0.2.7.ipv6.tovarind.example:21116");
  EXPECT_EQ(kvt_common::wildcard_dns_name(tcp::endpoint(make_address("2001:db8::1"), 5),
                                          "ipv6.tovarind.example"),
            "2001:db8::1.ipv6.tovarind.example:5");
}

}  // namespace
