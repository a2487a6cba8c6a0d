// Error values returned at I/O edges, and the result type that carries them.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace kvt_common {

// What kind of failure an error is; callers branch on this, people read `message`.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AddrInUse,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  UnexpectedEof,
  Os,  // any other operating-system error; see `os_code`
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // the display text
  int os_code = 0;      // errno value for operating-system errors, else 0
  // The library's own code (category and value) when the error came from one (Asio, the TLS
  // layer, Beast's WebSocket, a proxy client); empty for errors built here. Lets a caller test
  // a library error by its own enum: `e.code() == boost::beast::websocket::error::closed`.
  boost::system::error_code library_code{};

  // An operating-system error: "<strerror> (os error N)", kind derived from the code.
  static Error from_errno(int code);
  static Error other(std::string message) { return {ErrorKind::Other, std::move(message), 0}; }
  static Error invalid_input(std::string message) {
    return {ErrorKind::InvalidInput, std::move(message), 0};
  }
  static Error invalid_data(std::string message) {
    return {ErrorKind::InvalidData, std::move(message), 0};
  }
  // The runtime's time-out error.
  static Error timed_out() { return {ErrorKind::TimedOut, "deadline has elapsed", 0}; }
  // The end of a stream where more was expected.
  static Error unexpected_eof() { return {ErrorKind::UnexpectedEof, "unexpected end of file", 0}; }

  const std::string& text() const noexcept { return message; }
  const boost::system::error_code& code() const noexcept { return library_code; }
  // Whether the error came from a library code of `category` (e.g. the TLS layer's).
  bool is_category(const boost::system::error_category& category) const noexcept {
    return library_code && library_code.category() == category;
  }
  // Equal in what callers branch on and people read; the library code is extra detail.
  bool operator==(const Error& other) const noexcept {
    return kind == other.kind && message == other.message && os_code == other.os_code;
  }
};

// The name of a kind, as the debug form shows it ("BrokenPipe").
std::string_view kind_name(ErrorKind kind) noexcept;

// The debug form of an error, the one form of log lines for ignored and unexpected errors:
// `Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }` for an operating-system error (the
// bare system text, the code shown on its own), `Custom { kind: InvalidData, error: "..." }`
// for any other.
std::string debug_form(const Error& error);

// Internal error that aborts: prints the message on standard error and aborts at once,
// unwinding nothing.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Reached only when `.value()` is called on a result that holds an error: a broken invariant.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace kvt_common
