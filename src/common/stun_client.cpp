// The asynchronous half of the STUN client: sending the request and waiting for the answer. Kept
// apart from the message reader, which has no I/O and is fuzzed on its own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "common/stun.hpp"
#include "kvt_common/net/asio_error.hpp"

namespace libtovarind::common {

namespace asio = boost::asio;
using asio::ip::udp;
using kvt_common::Error;
using kvt_common::Result;

namespace {

StunTransactionId random_transaction_id() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  StunTransactionId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(engine());
  return id;
}

}  // namespace

asio::awaitable<Result<udp::endpoint>> stun_binding_query(udp::socket& socket,
                                                          const udp::endpoint& server,
                                                          StunQuerySettings settings) {
  const StunTransactionId id = random_transaction_id();
  const std::vector<std::uint8_t> request = build_stun_binding_request(id);

  // A connected socket takes datagrams from the server only, and reports an ICMP
  // port-unreachable answer as a refusal.
  boost::system::error_code ec;
  socket.connect(server, ec);
  if (ec) co_return kvt_common::error_from_asio(ec);

  const auto deadline = std::chrono::steady_clock::now() + settings.overall_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Error> refused;
  std::array<std::uint8_t, 1536> buffer;

  while (std::chrono::steady_clock::now() < deadline) {
    // A refusal caused by an earlier request comes out of this send instead of the datagram:
    // try once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [send_ec, sent] =
          co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      (void)sent;
      if (!send_ec) break;
      if (send_ec != asio::error::connection_refused) co_return kvt_common::error_from_asio(send_ec);
      refused = kvt_common::error_from_asio(send_ec);
    }
    const auto slice_end = std::min(deadline, std::chrono::steady_clock::now() +
                                                  settings.retransmit_interval);
    for (;;) {
      timer.expires_at(slice_end);
      auto [order, recv_ec, received, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              socket.async_receive(asio::buffer(buffer), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return Error::other("STUN query abandoned");
      if (order[0] == 1) {
        if (timer_ec) co_return kvt_common::error_from_asio(timer_ec);
        break;  // time to send again
      }
      if (recv_ec == asio::error::connection_refused) {
        refused = kvt_common::error_from_asio(recv_ec);
        continue;
      }
      if (recv_ec) co_return kvt_common::error_from_asio(recv_ec);
      StunReply reply = parse_stun_binding_response(std::span(buffer.data(), received), id);
      if (reply.kind == StunReplyKind::Mapped) co_return *reply.address;
      if (reply.kind == StunReplyKind::ErrorResponse) co_return Error::other(reply.detail);
      // Anything else is not the answer: keep waiting.
    }
  }
  co_return refused ? *refused : Error::timed_out();
}

}  // namespace libtovarind::common
