// The proxy setting read into an endpoint, the proxy errors, and the address helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt_common/net/proxy.hpp"

namespace asio = boost::asio;
namespace px = kvt_common::proxy;
using px::ProxyConnectError;
using Kind = ProxyConnectError::Kind;

namespace {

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

// The parser's own errors. (From from_url these texts would be retried with "socks5://" in
// front, which reads "http" as a host name: no test looks names up.)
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
  };
  for (const auto& [url, expected] : cases) {
    auto r = px::parse_url(url);
    EXPECT_EQ(r ? "parsed: " + r->serialized : r.error().message(), expected) << url;
  }
  auto u = px::parse_url("HTTP://User:Pw@LOCALHOST:80/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->serialized, "http://User:Pw@localhost/p?q#f");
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
