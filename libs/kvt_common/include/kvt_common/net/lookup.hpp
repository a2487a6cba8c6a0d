// Name lookups and other blocking calls of the network code, run on the process's blocking pool
// so that they never hold up the caller's event loop nor queue behind one another: a runtime
// has one resolver thread of its own, and every lookup of that runtime would otherwise wait for
// the ones started before it.
//
// A call still running when its caller stops waiting (a time limit, a cancellation) is
// abandoned: the caller goes on at once, and the answer that comes later is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common::lookup {

using Endpoint = boost::asio::ip::tcp::endpoint;

namespace detail {
// Runs `job` on a thread of the blocking pool and resumes the caller on its own executor once
// the job has ended. Completes early with `operation_aborted` when the caller's cancellation
// slot is triggered (the job still runs to its end, unseen), and with `try_again` (EAGAIN)
// when the pool has no thread and can start none.
boost::asio::awaitable<boost::system::error_code> run_on_pool(std::function<void()> job);
}  // namespace detail

// `fn()` on a thread of the blocking pool; the caller's coroutine waits without blocking its
// thread. `fn` must own what it uses: once abandoned it may still run after the caller is gone.
// Callers pass a named std::function: g++ 12 may destroy a temporary of a co_await twice.
template <class T>
boost::asio::awaitable<Result<T>> run_blocking(std::function<T()> fn) {
  auto answer = std::make_shared<std::optional<T>>();
  // Named, not a temporary of the co_await: g++ 12 may destroy such a temporary twice.
  std::function<void()> job = [answer, fn = std::move(fn)] { answer->emplace(fn()); };
  const boost::system::error_code ec = co_await detail::run_on_pool(std::move(job));
  // In place: T may itself be a result.
  if (ec) co_return Result<T>(boost::system::in_place_error, error_from_asio(ec));
  co_return Result<T>(boost::system::in_place_value, std::move(**answer));
}

// The addresses of `host` and `port`. An IP literal (IPv6 without brackets, a scope allowed)
// stands for itself and is answered at once; any other host is looked up by the system resolver
// on the blocking pool. The resolver's errors are returned as they come.
boost::asio::awaitable<Result<std::vector<Endpoint>>> resolve(std::string host,
                                                              std::uint16_t port);

// The same, on the calling thread (for the blocking pool's jobs and other blocking callers).
Result<std::vector<Endpoint>> resolve_here(const std::string& host, std::uint16_t port);

// `host` as an IP literal, none when it is not one.
std::optional<boost::asio::ip::address> ip_literal(const std::string& host);

}  // namespace kvt_common::lookup
