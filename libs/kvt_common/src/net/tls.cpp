/*
 * Prepares client TLS in two steps: make_client_context sets up a context that verifies the peer
 * against the default trust store, then prepare_client ties one connection to its expected name,
 * before the handshake.
 */
#include "kvt_common/net/tls.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

namespace kvt_common::tls {
namespace {

boost::system::error_code last_ssl_error() {
  unsigned long e = ::ERR_get_error();
  // The error queue can be empty even after a failed call. Code 0 would read as success, so a
  // generic internal error stands in.
  if (e == 0) e = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
  return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

}  // namespace

boost::system::error_code make_client_context(boost::asio::ssl::context& out) {
  boost::system::error_code ec;
  out.set_default_verify_paths(ec);
  if (ec) return ec;
  out.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return ec;
  if (::SSL_CTX_set_min_proto_version(out.native_handle(), TLS1_VERSION) != 1) {
    return last_ssl_error();
  }
  return {};
}

boost::system::error_code prepare_client(SSL* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code parse_ec;
  boost::asio::ip::make_address(name, parse_ec);
  // An IP literal is matched against the certificate's IP entries and gets no SNI, which carries
  // DNS names only.
  if (!parse_ec) {
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return last_ssl_error();
    return {};
  }
  if (::SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return last_ssl_error();
  if (::SSL_set1_host(ssl, name.c_str()) != 1) return last_ssl_error();
  return {};
}

}  // namespace kvt_common::tls
