#include "kvt_common/net/asio_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using kvt_common::Error;
using kvt_common::ErrorKind;
using kvt_common::error_from_asio;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// A system error keeps its errno, its kind and its display text, and the code it came from.
TEST(ErrorFromAsioTest, SystemErrorKeepsErrnoKindAndCode) {
  const boost::system::error_code ec(EPIPE, boost::system::system_category());
  const Error e = error_from_asio(ec);
  EXPECT_EQ(e, Error::from_errno(EPIPE));
  EXPECT_EQ(e.kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(e.code(), ec);
  EXPECT_TRUE(e.is_category(boost::system::system_category()));
}

TEST(ErrorFromAsioTest, EndOfStreamIsUnexpectedEofWithItsCode) {
  const Error e = error_from_asio(asio::error::eof);
  EXPECT_EQ(e, Error::unexpected_eof());
  EXPECT_EQ(e.code(), asio::error::eof);
}

// Errors of other libraries (TLS, WebSocket, later the proxy clients) keep the library's own
// text and can be told apart by the library's enum.
TEST(ErrorFromAsioTest, LibraryErrorsKeepTheirTextAndCode) {
  const boost::system::error_code cases[] = {
      asio::ssl::error::stream_truncated,
      websocket::error::closed,
      websocket::error::bad_http_version,
  };
  for (const auto& ec : cases) {
    const Error e = error_from_asio(ec);
    EXPECT_EQ(e.kind, ErrorKind::Other) << ec.message();
    EXPECT_EQ(e.message, ec.message());
    EXPECT_EQ(e.os_code, 0);
    EXPECT_EQ(e.code(), ec);
    EXPECT_TRUE(e.is_category(ec.category()));
    EXPECT_FALSE(e.is_category(boost::system::system_category()));
  }
  EXPECT_EQ(error_from_asio(websocket::error::closed).code(), websocket::error::closed);
  EXPECT_NE(error_from_asio(websocket::error::closed).code(), asio::ssl::error::stream_truncated);
}

// Errors built here carry no library code, and the code takes no part in equality.
TEST(ErrorFromAsioTest, ErrorsBuiltHereHaveNoLibraryCode) {
  const Error e = Error::other("x");
  EXPECT_FALSE(e.code());
  EXPECT_FALSE(e.is_category(boost::system::system_category()));
  const Error legacy{ErrorKind::InvalidData, "y", 0};
  EXPECT_FALSE(legacy.code());
  const boost::system::error_code closed = websocket::error::closed;
  EXPECT_EQ(error_from_asio(closed), Error::other(closed.message()));
}

}  // namespace
