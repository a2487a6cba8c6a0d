// Turning the error codes of Boost.Asio operations into the project's error values.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "kvt_common/result.hpp"

namespace kvt_common {

// Operating-system codes keep their errno (and so their kind); the end of a stream becomes
// UnexpectedEof; anything else is Other with the library's own message. Every result keeps the
// code itself (`Error::code()`), so a TLS, WebSocket or proxy error can be told by its enum.
inline Error error_from_asio(const boost::system::error_code& ec) {
  Error e;
  if (ec.category() == boost::system::system_category()) {
    e = Error::from_errno(ec.value());
  } else if (ec == boost::asio::error::eof) {
    e = Error::unexpected_eof();
  } else {
    e = Error::other(ec.message());
  }
  e.library_code = ec;
  return e;
}

}  // namespace kvt_common
