#include "kvt_common/result.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kvt_common {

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

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  fatal(fmt::format("called value() on an error result at {}:{}: {}", loc.file_name(), loc.line(),
                    e.message));
}

}  // namespace kvt_common
