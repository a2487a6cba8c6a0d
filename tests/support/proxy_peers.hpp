// Real proxies for network tests, each on a free loopback port with its files in a temporary
// directory and stopped by its own pid: squid for HTTP CONNECT, stunnel in front of a proxy for
// HTTPS, microsocks for SOCKS5.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/peers.hpp"

namespace kvt_test {

// squid on a free loopback port; Basic auth for alice with `password` when asked; CONNECT to
// the port `forbidden_port` is denied (403). Its access log holds each request's headers.
struct Squid {
  TempDir dir{"kvt-squid"};
  std::string host;
  std::uint16_t port;
  std::uint16_t forbidden_port;
  std::unique_ptr<Process> process;

  explicit Squid(bool auth = false, std::string listen_host = "127.0.0.1",
                 const std::string& password = "s3cret");
  // The access log's text so far.
  std::string access_log() const;
};

// stunnel on a free port in front of `backend_port`, with a certificate from `pki`.
struct Stunnel {
  TempDir dir{"kvt-stunnel"};
  std::uint16_t port = free_tcp_port();
  std::unique_ptr<Process> process;

  Stunnel(std::uint16_t backend_port, const TestPki& pki);
};

// microsocks on a free port; user alice with password s3cret when asked.
struct Microsocks {
  std::uint16_t port = free_tcp_port();
  std::unique_ptr<Process> process;
  explicit Microsocks(bool auth);
};

}  // namespace kvt_test
