/*
 * Turns system error numbers into an Error with a kind, a message and the raw code, renders errors
 * as text, and ends the process when an error can't be handled. Boost's result type calls
 * throw_exception_from_error when value() is used on an error, and that goes through fatal, so
 * such a mistake aborts instead of throwing.
 */
#include "kvt_common/result.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kvt_common {

// Codes without a case keep kind Os, and the raw code is stored for debug_form. On Linux, 2 gives
// NotFound with "No such file or directory (os error 2)".
Error Error::from_errno(int code) {
  ErrorKind kind = ErrorKind::Os;
  switch (code) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::PermissionDenied; break;
    case ECONNREFUSED: kind = ErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = ErrorKind::ConnectionReset; break;
    case EPIPE: kind = ErrorKind::BrokenPipe; break;
    case EADDRINUSE: kind = ErrorKind::AddrInUse; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    case ETIMEDOUT: kind = ErrorKind::TimedOut; break;
    default: break;
  }
  return {kind, fmt::format("{} (os error {})", std::strerror(code), code), code};
}

std::string_view kind_name(ErrorKind kind) noexcept {
  using K = ErrorKind;
  switch (kind) {
    case K::Other: return "Other";
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::BrokenPipe: return "BrokenPipe";
    case K::AddrInUse: return "AddrInUse";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidData: return "InvalidData";
    case K::TimedOut: return "TimedOut";
    case K::WriteZero: return "WriteZero";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::Os: return "Os";
  }
  // Reached only by a value outside the listed enumerators.
  return "Other";
}

// A nonzero os_code selects the Os form, which ignores error.message; zero selects Custom. Only
// quotes and backslashes are escaped, so a newline passes through.
std::string debug_form(const Error& error) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  // The code is shown on its own, so the message is the system's bare text, without the
  // " (os error N)" that the display form appends.
  if (error.os_code != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", error.os_code,
                       kind_name(error.kind), escaped(std::strerror(error.os_code)));
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(error.kind),
                     escaped(error.message));
}

void fatal(std::string_view message) noexcept {
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  fatal(fmt::format("called value() on an error result at {}:{}: {}", loc.file_name(), loc.line(),
                    e.message));
}

}  // namespace kvt_common
