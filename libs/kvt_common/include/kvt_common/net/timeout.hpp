// Time limits around one stage of an asynchronous operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "kvt_common/result.hpp"

namespace kvt_common {

// A deadline `ms` milliseconds from now; a limit too large for the clock becomes about thirty
// years, which is no limit in practice.
inline std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t ms) {
  constexpr std::uint64_t longest = 30ull * 365 * 24 * 3600 * 1000;
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<std::int64_t>(ms < longest ? ms : longest));
}

namespace detail {
// Results without a default value cannot travel through the operators' completion directly.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> optional_result(
    boost::asio::awaitable<Result<T>> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs `op` until `deadline`. When the deadline comes first the operation is cancelled and
// dropped, and the result is the time-out error ("deadline has elapsed"). The result comes only
// once the operation has ended: one that ignores cancellation holds it up.
template <class T>
boost::asio::awaitable<Result<T>> with_deadline(std::chrono::steady_clock::time_point deadline,
                                                boost::asio::awaitable<Result<T>> op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto raced = co_await (detail::optional_result(std::move(op)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(*std::get<0>(raced));
  co_return Error::timed_out();
}

// Runs `op` against a timer of `ms` milliseconds, as `with_deadline`.
template <class T>
boost::asio::awaitable<Result<T>> with_timeout_ms(std::uint64_t ms,
                                                  boost::asio::awaitable<Result<T>> op) {
  co_return co_await with_deadline(deadline_after_ms(ms), std::move(op));
}

}  // namespace kvt_common
