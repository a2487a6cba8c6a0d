// TLS client settings shared by every outbound TLS connection (HTTPS proxies, "wss" endpoints).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <string_view>

namespace kvt_common::tls {

// A client context with the library's default settings: the default verify paths (so
// SSL_CERT_FILE / SSL_CERT_DIR can point at other roots), peer verification on, and TLS 1.0 as
// the lowest version asked for (OpenSSL's security level may still refuse the old versions).
// Fails with OpenSSL's error when the context cannot be set up.
boost::system::error_code make_client_context(boost::asio::ssl::context& out);

// Per connection, before the handshake: server name indication with `host` (not for an IP
// literal, which TLS does not allow there) and verification of the peer's certificate against
// `host` (a DNS name, or an IPv4/IPv6 literal, brackets allowed).
boost::system::error_code prepare_client(SSL* ssl, std::string_view host);

}  // namespace kvt_common::tls
