// Turning the error codes of Boost.Asio operations into the project's error values.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "kvt_common/result.hpp"

namespace kvt_common {

// Operating-system codes keep their errno (and so their kind); the end of a stream becomes
// UnexpectedEof; anything else is Other with the code's message.
inline Error error_from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  if (ec == boost::asio::error::eof) return {ErrorKind::UnexpectedEof, "unexpected end of file", 0};
  return Error::other(ec.message());
}

}  // namespace kvt_common
