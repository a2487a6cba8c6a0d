// The proxy's reply to CONNECT: an HTTP/1.x response head read into at most 16 header slots.
#include <cctype>

#include "kvt_common/net/proxy.hpp"

namespace kvt_common::proxy {

namespace {

constexpr std::size_t header_slots = 16;

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// One line without its end (CR LF, or a bare LF); false when the text has no line end or a CR
// stands alone.
bool next_line(std::string_view& rest, std::string_view& line) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

}  // namespace

ProxyResult<void> check_connect_reply_head(std::string_view head) {
  std::string_view rest = head;
  std::string_view line;
  if (!next_line(rest, line)) return ProxyConnectError::http_parse_error("invalid new line");

  // Status line: "HTTP/1." digit, one space, three digits, then a space and a reason or nothing.
  if (line.size() < 8 || line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(line[7])))
    return ProxyConnectError::http_parse_error("invalid HTTP version");
  line.remove_prefix(8);
  if (line.empty() || line.front() != ' ')
    return ProxyConnectError::http_parse_error("invalid token");
  line.remove_prefix(1);
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])))
    return ProxyConnectError::http_parse_error("invalid status code");
  const auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 +
                                               (line[2] - '0'));
  line.remove_prefix(3);
  if (!line.empty() && line.front() != ' ')
    return ProxyConnectError::http_parse_error("invalid status code");
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return ProxyConnectError::http_parse_error("invalid token");

  std::size_t headers = 0;
  for (;;) {
    if (!next_line(rest, line)) return ProxyConnectError::http_parse_error("invalid new line");
    if (line.empty()) break;
    if (++headers > header_slots) return ProxyConnectError::http_parse_error("too many headers");
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
      return ProxyConnectError::http_parse_error("invalid header name");
    for (unsigned char c : line.substr(0, colon))
      if (!is_token_char(c)) return ProxyConnectError::http_parse_error("invalid header name");
    for (unsigned char c : line.substr(colon + 1))
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return ProxyConnectError::http_parse_error("invalid header value");
  }
  if (!rest.empty()) return ProxyConnectError::http_parse_error("invalid token");
  if (code != 200) return ProxyConnectError::http_code_200(code);
  return {};
}

}  // namespace kvt_common::proxy
