// The proxy setting read into an endpoint, the proxy errors, and the address helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kvt_common/net/proxy.hpp"
#include "support/slow_name_server.hpp"

namespace asio = boost::asio;
namespace px = kvt_common::proxy;
using px::ProxyConnectError;
using Kind = ProxyConnectError::Kind;

namespace {

// Before main, while the program has one thread: a lookup that should never happen goes to a
// name server of the test's own instead of off the machine, and is counted there.
const std::string namespace_failure = kvt_test::enter_private_resolver_namespace();

// The endpoint in one line: "http localhost:3128 user=... pass=..." or the error text.
std::string describe(std::string_view url) {
  auto r = px::ProxyEndpoint::from_url(url, 5000);
  if (!r) return "error: " + r.error().message();
  std::string out;
  if (auto* h = std::get_if<px::Http>(&r->scheme)) out = "http " + h->address;
  if (auto* h = std::get_if<px::Https>(&r->scheme)) out = "https " + h->address;
  if (auto* s = std::get_if<px::Socks5>(&r->scheme))
    out = "socks5 " + s->socket_addr.address().to_string() + " " +
          std::to_string(s->socket_addr.port());
  if (const auto& c = r->credentials()) out += " user=" + c->username + " pass=" + c->password;
  EXPECT_EQ(r->timeout_ms, 5000u);
  return out;
}

}  // namespace

TEST(ProxyEndpointTest, FromUrlTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // No scheme: read again as socks5.
      {"127.0.0.1:1080", "socks5 127.0.0.1 1080"},
      {"localhost", "socks5 127.0.0.1 1080"},
      {"[::1]:1085", "socks5 ::1 1085"},
      // A host name, ":" and a port parse as a URL whose scheme is the host name.
      {"localhost:1080", "error: The url is error: localhost:1080"},
      {"socks5://127.0.0.1", "socks5 127.0.0.1 1080"},
      {"SOCKS5://127.0.0.1:9050", "socks5 127.0.0.1 9050"},
      // Default ports are dropped, others kept.
      {"http://127.0.0.1:80", "http 127.0.0.1"},
      {"http://127.0.0.1:8080", "http 127.0.0.1:8080"},
      {"https://localhost", "https localhost"},
      {"https://localhost:443/", "https localhost"},
      {"https://localhost:80", "https localhost:80"},
      // Scheme and host lower-cased for http and https.
      {"HTTP://LocalHost:3128", "http localhost:3128"},
      {"HtTpS://PROXY.Example", "https proxy.example"},
      // IPv6 hosts in brackets, compressed.
      {"http://[::1]:3128", "http [::1]:3128"},
      {"http://[0:0:0:0:0:0:0:1]", "http [::1]"},
      // IDNA for domain hosts.
      {"http://b\xC3\xBC" "cher.example:3128", "http xn--bcher-kva.example:3128"},
      // Credentials: both, password only, user only; percent-encoding kept.
      {"http://alice:s3cret@localhost:3128", "http localhost:3128 user=alice pass=s3cret"},
      {"http://:only@localhost", "http localhost user= pass=only"},
      {"http://alice@localhost", "http localhost"},
      {"http://al%40ice:p%3Ass@localhost", "http localhost user=al%40ice pass=p%3Ass"},
      {"socks5://bob:pw@127.0.0.1:1081", "socks5 127.0.0.1 1081 user=bob pass=pw"},
      // Other schemes and broken texts.
      {"ftp://localhost", "error: The url is error: ftp"},
      {"mailto:someone@localhost", "error: The url is error: mailto:someone@localhost"},
      {"", "error: The url parse error: empty host"},
      {"  http://localhost:3128 \n", "http localhost:3128"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
}

// The URL Standard's reading of the setting: user information percent-encoded by its userinfo
// set (a bare "%" kept), IPv4 hosts in every number form, any slashes after a special scheme,
// IDNA; and for socks5, which is no special scheme, the host as written.
TEST(ProxyEndpointTest, FromUrlByTheUrlStandard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A bare "%" is kept; the proxy gets exactly these texts.
      {"http://alice:p%ss@127.0.0.1:3128", "http 127.0.0.1:3128 user=alice pass=p%ss"},
      {"http://%:%@localhost", "http localhost user=% pass=%"},
      {"socks5://al%ice:p%ss@127.0.0.1:1081", "socks5 127.0.0.1 1081 user=al%ice pass=p%ss"},
      // The userinfo percent-encode set, in user name and password alike.
      {"http://a b:c\"d<e>f`g{h}i|j^k;l=m@localhost",
       "http localhost user=a%20b pass=c%22d%3Ce%3Ef%60g%7Bh%7Di%7Cj%5Ek%3Bl%3Dm"},
      {"http://u:[x]@localhost", "http localhost user=u pass=%5Bx%5D"},
      {"http://\x01:\x7f@localhost", "http localhost user=%01 pass=%7F"},
      {"http://\xC3\xBC:\xC3\x9F@localhost", "http localhost user=%C3%BC pass=%C3%9F"},
      {"http://a!$&'()*+,-._~:b@localhost", "http localhost user=a!$&'()*+,-._~ pass=b"},
      {"socks5://a b:c;d@127.0.0.1", "socks5 127.0.0.1 1080 user=a%20b pass=c%3Bd"},
      // Only the last "@" ends the user information; only the first ":" splits it.
      {"http://alice:p@ss@localhost", "http localhost user=alice pass=p%40ss"},
      {"http://al@ice:pw@localhost:3128", "http localhost:3128 user=al%40ice pass=pw"},
      {"http://a@b@c:d@localhost", "http localhost user=a%40b%40c pass=d"},
      {"http://x:y:z@localhost", "http localhost user=x pass=y%3Az"},
      {"http://alice:@localhost", "http localhost"},
      // IPv4 in the other number forms, written back in dotted decimal.
      {"http://127.1:3128", "http 127.0.0.1:3128"},
      {"https://127.1:8443", "https 127.0.0.1:8443"},
      {"http://0x7f.0.0.1", "http 127.0.0.1"},
      {"http://0X7F000001", "http 127.0.0.1"},
      {"http://2130706433:3128", "http 127.0.0.1:3128"},
      {"http://0177.0.0.1", "http 127.0.0.1"},
      {"http://127.000.000.001", "http 127.0.0.1"},
      {"http://127.0.1", "http 127.0.0.1"},
      {"http://127.0.0.1.", "http 127.0.0.1"},
      {"http://0x", "http 0.0.0.0"},
      {"http://%31%32%37.1", "http 127.0.0.1"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "http 127.0.0.1"},
      {"http://00000000000000000000000000001.0.0.1", "http 1.0.0.1"},
      // Names that only look numeric stay names.
      {"http://0x7f.example", "http 0x7f.example"},
      {"http://foo.0xg:3128", "http foo.0xg:3128"},
      {"http://1.2.3.4..", "http 1.2.3.4.."},
      // Slashes and backslashes after a special scheme.
      {"http:localhost:3128", "http localhost:3128"},
      {"http:/localhost:3128", "http localhost:3128"},
      {"http:///localhost:3128", "http localhost:3128"},
      {"http:\\\\localhost:3128", "http localhost:3128"},
      {"https:\\/\\localhost", "https localhost"},
      {"HTTP:////LOCALHOST:3128\\path", "http localhost:3128"},
      {"http:alice:pw@localhost", "http localhost user=alice pass=pw"},
      // IDNA (UTS #46): mapped, lower-cased, A-labels checked.
      {"http://xn--BCHER-kva.example", "http xn--bcher-kva.example"},
      {"http://B\xC3\x9C" "CHER.example", "http xn--bcher-kva.example"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com", "http ex.com"},
      {"http://a\xE3\x80\x82" "b", "http a.b"},
      // IPv6 by the URL Standard's serialiser.
      {"http://[::ffff:127.0.0.1]:3128", "http [::ffff:7f00:1]:3128"},
      {"http://[1:0:0:2:0:0:0:3]", "http [1:0:0:2::3]"},
      {"http://[0:0:1:0:0:1:0:0]", "http [::1:0:0:1:0:0]"},
      {"socks5://[0:0:0:0:0:0:0:1]:1085", "socks5 ::1 1085"},
      // Ports: any number of leading zeros; an empty port is none.
      {"http://localhost:0000000000000000000080", "http localhost"},
      {"http://localhost:", "http localhost"},
      {"https://localhost:65535", "https localhost:65535"},
      {"socks5://127.0.0.1:", "socks5 127.0.0.1 1080"},
      {"socks5://127.0.0.1:0", "socks5 127.0.0.1 0"},
      // socks5 is not special: no slash rules, and an empty host is no host name.
      {"socks5:127.0.0.1:1080", "error: The url is error: socks5:127.0.0.1:1080"},
      {"socks5:/127.0.0.1:1080", "error: The url is error: socks5:/127.0.0.1:1080"},
      {"socks5:\\\\127.0.0.1:1080", "error: The url is error: socks5:\\\\127.0.0.1:1080"},
      {"socks5:///127.0.0.1:1080", "error: The url parse error: empty host"},
      // Other schemes: special ones too have hosts without "//".
      {"ftp:localhost", "error: The url is error: ftp"},
      {"file:///etc/hosts", "error: The url is error: file"},
      {"foo:/..//x", "error: The url is error: foo:/.//x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
}

// The host of a socks5 URL stays as written (controls and non-ASCII percent-encoded): it is
// handed to the resolver unchanged.
TEST(ProxyEndpointTest, Socks5HostStaysAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks5://LocalHost:1080", "LocalHost"},
      {"socks5://127.1", "127.1"},
      {"socks5://0x7f.0.0.1", "0x7f.0.0.1"},
      {"socks5://ex%41mple", "ex%41mple"},
      {"socks5://a%zz", "a%zz"},
      {"socks5://b\x01\xC3\xBC", "b%01%C3%BC"},
      {"socks5://[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
  };
  for (const auto& [url, host] : cases) {
    auto r = px::parse_url(url);
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    EXPECT_EQ(r->host, host) << url;
  }
}

// The parser's own errors.
TEST(ProxyEndpointTest, ParseUrlErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:99999", "The url parse error: invalid port number"},
      {"http://localhost:12a", "The url parse error: invalid port number"},
      {"http://[::1", "The url parse error: invalid IPv6 address"},
      {"http://[::g]:80", "The url parse error: invalid IPv6 address"},
      {"http://", "The url parse error: empty host"},
      {"http://a b", "The url parse error: invalid domain character"},
      {"127.0.0.1:1080", "The url parse error: relative URL without a base"},
      {"mailto:x@localhost", "The url is error: mailto:x@localhost"},
      // A "%" in a special host is no domain character, encoded or not.
      {"http://alice:pw@a%b", "The url parse error: invalid domain character"},
      {"http://a%25b", "The url parse error: invalid domain character"},
      {"http://a<b", "The url parse error: invalid domain character"},
      {"socks5://a b", "The url parse error: invalid domain character"},
      {"socks5://a^b", "The url parse error: invalid domain character"},
      // Credentials or a port without a host.
      {"http://:3128", "The url parse error: empty host"},
      {"http://alice:pw@", "The url parse error: empty host"},
      {"http://alice@:3128", "The url parse error: empty host"},
      {"http:", "The url parse error: empty host"},
      {"socks5://:1080", "The url parse error: empty host"},
      {"socks5://u:p@", "The url parse error: empty host"},
      // IPv4: a part out of range, too many parts, a part that is no number.
      {"http://256.0.0.1", "The url parse error: invalid IPv4 address"},
      {"http://1.2.3.256", "The url parse error: invalid IPv4 address"},
      {"http://1.2.65536", "The url parse error: invalid IPv4 address"},
      {"http://4294967296", "The url parse error: invalid IPv4 address"},
      {"http://0x100000000", "The url parse error: invalid IPv4 address"},
      {"http://99999999999999999999999", "The url parse error: invalid IPv4 address"},
      {"http://1.2.3.4.5", "The url parse error: invalid IPv4 address"},
      {"http://1..2", "The url parse error: invalid IPv4 address"},
      {"http://09", "The url parse error: invalid IPv4 address"},
      {"http://1.09", "The url parse error: invalid IPv4 address"},
      {"http://foo.09", "The url parse error: invalid IPv4 address"},
      {"http://foo.0x1", "The url parse error: invalid IPv4 address"},
      // IPv6.
      {"http://[1:2:3:4:5:6:7:8:9]", "The url parse error: invalid IPv6 address"},
      {"http://[::1::]", "The url parse error: invalid IPv6 address"},
      {"http://[1.2.3.4]", "The url parse error: invalid IPv6 address"},
      {"http://[::01.2.3.4]", "The url parse error: invalid IPv6 address"},
      {"http://[::1.2.3]", "The url parse error: invalid IPv6 address"},
      {"http://[::1]x", "The url parse error: invalid IPv6 address"},
      // Ports.
      {"http://localhost:65536", "The url parse error: invalid port number"},
      {"http://localhost:99999999999999999999", "The url parse error: invalid port number"},
      {"http://localhost:+80", "The url parse error: invalid port number"},
      {"socks5://127.0.0.1:1080x", "The url parse error: invalid port number"},
      // IDNA: bad punycode, a joiner out of context, a bidi rule broken, nothing left.
      {"http://xn--zz", "The url parse error: invalid international domain name"},
      {"http://xn--", "The url parse error: invalid international domain name"},
      {"http://a\xE2\x80\x8C" "b.example",
       "The url parse error: invalid international domain name"},
      {"http://a\xD7\x90.example", "The url parse error: invalid international domain name"},
      {"http://%C2%AD", "The url parse error: invalid international domain name"},
      {"http://a\xFF", "The url parse error: invalid international domain name"},
      {"http://\xC3\xBC%00.example", "The url parse error: invalid domain character"},
  };
  for (const auto& [url, expected] : cases) {
    auto r = px::parse_url(url);
    EXPECT_EQ(r ? "parsed: " + r->serialized : r.error().message(), expected) << url;
  }
  auto u = px::parse_url("HTTP://User:Pw@LOCALHOST:80/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->serialized, "http://User:Pw@localhost/p?q#f");
}

// Only a text without a scheme is read again as "socks5://" + text. One that names its scheme
// keeps its own parser error: read again, "http:" or "https:" would become a SOCKS5 host named
// after the scheme, and the record's credentials would go there in clear.
TEST(ProxyEndpointTest, OnlyATextWithoutASchemeIsReadAgainAsSocks5) {
  if (::geteuid() != 0) GTEST_SKIP() << namespace_failure;
  ASSERT_EQ(namespace_failure, "");
  kvt_test::SlowNameServer names;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://alice:s3cret@[::1%25lo]:8443",
       "error: The url parse error: invalid IPv6 address"},
      {"http://127.0.0.1:65536", "error: The url parse error: invalid port number"},
      {"http://256.0.0.1:3128", "error: The url parse error: invalid IPv4 address"},
      {"socks5://[::1%25lo]:1080", "error: The url parse error: invalid IPv6 address"},
      {"HTTPS://a b:8443", "error: The url parse error: invalid domain character"},
      {"http:", "error: The url parse error: empty host"},
      {"https://alice:s3cret@:8443", "error: The url parse error: empty host"},
      {"socks5://127.0.0.1:1080x", "error: The url parse error: invalid port number"},
      // The parser skips leading blanks and drops tabs and line breaks, so these name a scheme.
      {" \thttp://127.0.0.1:65536", "error: The url parse error: invalid port number"},
      {"ht\ntp://256.0.0.1", "error: The url parse error: invalid IPv4 address"},
      {"x+y.z-1://[::1", "error: The url parse error: invalid IPv6 address"},
      // No scheme: read again, and the second reading's result counts.
      {"127.0.0.1:1080", "socks5 127.0.0.1 1080"},
      {"[::1]:1080", "socks5 ::1 1080"},
      {"[::1]:1085\n", "socks5 ::1 1085"},
      {"alice:s3cret@127.0.0.1:1080", "error: The url is error: alice:s3cret@127.0.0.1:1080"},
      {"127.0.0.1:65536", "error: The url parse error: invalid port number"},
      {"[::1%25lo]:1080", "error: The url parse error: invalid IPv6 address"},
      {"", "error: The url parse error: empty host"},
      {":1080", "error: The url parse error: empty host"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
  // Neither a name the scheme would have become ("http", "https", "socks5") nor a host that is
  // no address (256.0.0.1) is looked up: every row is a literal or a parser error.
  EXPECT_EQ(names.total_queries(), 0);
}

// The whole URL as the URL Standard serialises it: paths with their dot segments resolved and
// each part percent-encoded by its own set.
TEST(ProxyEndpointTest, ParseUrlSerialisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http:\\\\h\\a\\..\\b?x y#z w", "http://h/b?x%20y#z%20w"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http://h", "http://h/"},
      {"http://h?'", "http://h/?%27"},
      {"socks5://h?'", "socks5://h?'"},
      {"socks5://h/a\\b", "socks5://h/a\\b"},
      {"http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|"},
      {"http://u:p@h:8080/\xC3\xBC", "http://u:p@h:8080/%C3%BC"},
      {"http://:p@h", "http://:p@h/"},
      {"http://u:@h", "http://u@h/"},
      {"FILE://LOCALHOST/c|/x", "file:///c:/x"},
      {"file:c:\\x", "file:///c:/x"},
  };
  for (const auto& [url, expected] : cases) {
    auto r = px::parse_url(url);
    EXPECT_EQ(r ? r->serialized : r.error().message(), expected) << url;
  }
}

// Long texts are read whole, at any shape that makes a state go back or repeat.
TEST(ProxyEndpointTest, LongTextsAreReadWhole) {
  constexpr std::size_t n = 65536;
  std::string many_at;
  for (std::size_t i = 0; i < n / 2; ++i) many_at += "a@";
  std::string encoded_at;
  for (std::size_t i = 0; i + 1 < n / 2; ++i) encoded_at += "a%40";
  encoded_at += "a";
  EXPECT_EQ(describe("http://" + many_at + "localhost"), "http localhost");
  EXPECT_EQ(describe("http://u:" + many_at + "localhost"),
            "http localhost user=u pass=" + encoded_at);
  EXPECT_EQ(describe("http:" + std::string(n, '/') + "localhost:3128"), "http localhost:3128");
  EXPECT_EQ(describe("http://localhost:" + std::string(n, '0') + "3128"), "http localhost:3128");
  std::string dotted;
  for (std::size_t i = 0; i < n / 2; ++i) dotted += "1.";
  EXPECT_EQ(px::parse_url("http://" + dotted + "1").error().message(),
            "The url parse error: invalid IPv4 address");
  EXPECT_EQ(px::parse_url("http://" + std::string(n, '[')).error().message(),
            "The url parse error: invalid IPv6 address");
  // The IDNA step refuses names longer than DNS allows.
  std::string long_label;
  for (std::size_t i = 0; i < n / 2; ++i) long_label += "\xC3\xBC";
  EXPECT_EQ(px::parse_url("http://" + long_label).error().message(),
            "The url parse error: invalid international domain name");
  std::string path;
  for (std::size_t i = 0; i < n / 3; ++i) path += "/..";
  EXPECT_EQ(px::parse_url("http://h" + path)->serialized, "http://h/");
}

TEST(ProxyEndpointTest, WithCredentialsReplacesWhateverWasThere) {
  auto e = px::ProxyEndpoint::from_url("http://old:creds@localhost:3128", 100);
  ASSERT_TRUE(e);
  const auto replaced = e->with_credentials("new", "pw");
  EXPECT_EQ(replaced.credentials(), (px::ProxyCredentials{"new", "pw"}));
  EXPECT_EQ(std::get<px::Http>(replaced.scheme).address, "localhost:3128");
  auto s = px::ProxyEndpoint::from_url("127.0.0.1:1080", 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->with_credentials("u", "p").credentials(), (px::ProxyCredentials{"u", "p"}));
}

TEST(ProxyEndpointTest, ErrorMessagesAndDebugForms) {
  struct Case {
    ProxyConnectError e;
    Kind kind;
    const char* message;
    const char* debug;
    bool has_source;
  };
  const Case cases[] = {
      {ProxyConnectError::io_error(kvt_common::Error::other("boom")), Kind::IoError,
       "IO Error: boom", "IoError(\"boom\")", true},
      {ProxyConnectError::target_parse_error("x"), Kind::TargetParseError,
       "Target parse error: x", "TargetParseError(\"x\")", false},
      {ProxyConnectError::http_parse_error("too many headers"), Kind::HttpParseError,
       "HTTP parse error: too many headers", "HttpParseError(\"too many headers\")", true},
      {ProxyConnectError::maximum_response_header_length_exceeded(4097),
       Kind::MaximumResponseHeaderLengthExceeded,
       "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)", false},
      {ProxyConnectError::end_of_file(), Kind::EndOfFile, "The end of file is reached",
       "EndOfFile", false},
      {ProxyConnectError::url_bad_scheme("ftp"), Kind::UrlBadScheme, "The url is error: ftp",
       "UrlBadScheme(\"ftp\")", false},
      {ProxyConnectError::url_parse_scheme("empty host"), Kind::UrlParseScheme,
       "The url parse error: empty host", "UrlParseScheme(\"empty host\")", true},
      {ProxyConnectError::no_http_code(), Kind::NoHttpCode,
       "No HTTP code was found in the response", "NoHttpCode", false},
      {ProxyConnectError::http_code_200(407), Kind::HttpCode200,
       "The HTTP code is not equal 200: 407", "HttpCode200(407)", false},
      {ProxyConnectError::address_resolution_failed("a:b"), Kind::AddressResolutionFailed,
       "The proxy address resolution failed: a:b", "AddressResolutionFailed(\"a:b\")", false},
      {ProxyConnectError::native_tls_error("certificate verify failed"), Kind::NativeTlsError,
       "The native tls error: certificate verify failed",
       "NativeTlsError(\"certificate verify failed\")", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.e.kind()), index++);  // the variants' order
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.source().has_value(), c.has_source) << c.debug;
    EXPECT_EQ(c.e.to_error().message, c.message);
  }
}

TEST(ProxyEndpointTest, BasicAuthAndTargetHostText) {
  EXPECT_EQ(px::basic_auth_value({"alice", "s3cret"}), "YWxpY2U6czNjcmV0");
  EXPECT_EQ(px::basic_auth_value({"", ""}), "Og==");
  EXPECT_EQ(*px::target_host_text(px::Http{"localhost:3128", {}}), "localhost");
  EXPECT_EQ(*px::target_host_text(px::Https{"localhost", {}}), "localhost");
  EXPECT_EQ(*px::target_host_text(px::Https{"[::1]:8443", {}}), "[::1]");
  EXPECT_EQ(*px::target_host_text(px::Socks5{{asio::ip::make_address("::1"), 1080}, {}}), "::1");
}

// A bracketed IPv6 proxy address is split after its bracket; every other address at its first
// ":", with the default port when what follows is no port.
TEST(ProxyEndpointTest, ProxyAddressSplit) {
  using P = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(px::split_proxy_address("[::1]:3128", 80), P("::1", 3128));
  EXPECT_EQ(px::split_proxy_address("[::1]", 443), P("::1", 443));
  EXPECT_EQ(px::split_proxy_address("localhost:3128", 80), P("localhost", 3128));
  EXPECT_EQ(px::split_proxy_address("localhost:+3128", 80), P("localhost", 3128));
  EXPECT_EQ(px::split_proxy_address("localhost:x", 80), P("localhost", 80));
  EXPECT_EQ(px::split_proxy_address("localhost:", 80), P("localhost", 80));
  EXPECT_EQ(px::split_proxy_address("localhost:70000", 80), P("localhost", 80));
  EXPECT_EQ(px::split_proxy_address("localhost", 443), P("localhost", 443));

  auto v6 = px::proxy_socket_addrs("[::1]:3128", 80);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, px::Endpoint(asio::ip::make_address("::1"), 3128));
  auto v4 = px::proxy_socket_addrs("127.0.0.1:z", 80);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->port(), 80);
}

TEST(ProxyEndpointTest, ConnectTargetParts) {
  using P = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(*px::connect_target_parts("127.0.0.1:21116"), P("127.0.0.1", 21116));
  EXPECT_EQ(*px::connect_target_parts("[::1]:21116"), P("::1", 21116));
  EXPECT_EQ(*px::connect_target_parts("rs.example:+21116"), P("rs.example", 21116));
  const std::string overlong(256, 'a');
  for (auto [target, message] : std::vector<std::pair<std::string, std::string>>{
           {"no-port", "Target parse error: Target address is invalid: invalid address format"},
           {"host:65536", "Target parse error: Target address is invalid: invalid address format"},
           {overlong + ":1", "Target parse error: Target address is invalid: overlong domain"}}) {
    auto r = px::connect_target_parts(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_TRUE(px::connect_target_parts(std::string(255, 'a') + ":1"));
}

TEST(ProxyEndpointTest, ConnectRequestText) {
  EXPECT_EQ(px::connect_request_text(px::Http{"p", {}}, "rs.example", 21116),
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n");
  EXPECT_EQ(px::connect_request_text(px::Https{"p", px::ProxyCredentials{"alice", "s3cret"}},
                                     "127.0.0.1", 80),
            "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  EXPECT_EQ(px::connect_request_text(px::Http{"p", {}}, "::1", 443),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(ProxyEndpointTest, ReplyHeads) {
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string seventeen = sixteen + "X-Last: v\r\n\r\n";
  sixteen += "\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\nVia: x\r\n\r\n", "ok"},
      {"HTTP/1.1 200\r\n\r\n", "ok"},
      {sixteen, "ok"},
      {seventeen, "HTTP parse error: too many headers"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "The HTTP code is not equal 200: 403"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"HTTP/2 200\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"HTTP/1.1 20 OK\r\n\r\n", "HTTP parse error: invalid status code"},
      {"HTTP/1.1 200 OK\r\nBad Header: v\r\n\r\n", "HTTP parse error: invalid header name"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "HTTP parse error: invalid header name"},
  };
  for (const auto& [head, expected] : cases) {
    auto r = px::check_connect_reply_head(head);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), expected) << head;
  }
}
