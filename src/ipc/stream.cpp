/*
 * Converts between `Data` values and the frames of one socket. Sending turns a value into JSON
 * text and passes its bytes to the framed stream. The reading methods all go through `next_frame`,
 * which applies the optional deadline and turns an orderly end of the connection into an error.
 * Message reads then check UTF-8 and decode, whereas byte reads return the payload unchecked.
 */
#include "ipc/stream.hpp"

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "ipc/data/data_json.hpp"
#include "kvt_common/utf8.hpp"

namespace libtovarind::ipc {

namespace bc = kvt_common::bytes_codec;
using kvt_common::Error;
using kvt_common::Result;

namespace {

// The JSON writer hands out either the text or a result holding it; both are accepted here so
// that the stream does not depend on which.
template <class R>
Result<std::string> json_text(R&& written) {
  // Chosen at compile time from the writer's return type, so only the matching branch has to
  // compile for it.
  if constexpr (std::is_constructible_v<std::string, R&&>) {
    return std::string(std::forward<R>(written));
  } else {
    if (!written.has_value()) {
      using E = std::decay_t<decltype(written.error())>;
      if constexpr (std::is_same_v<E, Error>)
        return written.error();
      else if constexpr (std::is_constructible_v<std::string, const E&>)
        return Error::other(std::string(written.error()));
      else
        return Error::other("failed to serialise the message");
    }
    return std::string(std::move(*written));
  }
}

// The reader hands out an optional message or a result holding one; a failure means "none".
template <class R>
std::optional<Data> decoded_message(R&& read) {
  // Tested first because an optional also has `has_value`: in the other branch its content would
  // be taken for a result's value.
  if constexpr (std::is_same_v<std::decay_t<R>, std::optional<Data>>) {
    return std::forward<R>(read);
  } else {
    if (!read.has_value()) return std::nullopt;
    return std::optional<Data>(std::move(*read));
  }
}

}  // namespace

Error reset_by_peer() { return {kvt_common::ErrorKind::ConnectionReset, "reset by the peer", 0}; }

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  // About a century; more than that is "never", without overflowing the clock.
  constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600 * 1000;
  // The cap is 3,153,600,000,000 ms, about 3.2e18 ns, which a signed 64-bit nanosecond count (up
  // to about 9.2e18) still holds with room for the current time.
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<std::int64_t>(ms < longest ? ms : longest));
}

IpcStream::IpcStream(UnixSocket socket) : framed_(std::move(socket)) {}

boost::asio::awaitable<Result<void>> IpcStream::send(const Data& data) {
  // The text lives in this coroutine's frame until the send completes, since `async_send` is given
  // a view of its bytes.
  Result<std::string> text = json_text(data_to_json(data));
  if (!text) co_return text.error();
  co_return co_await framed_.async_send(bc::as_bytes(*text));
}

boost::asio::awaitable<Result<void>> IpcStream::send_bytes(bc::ByteView payload) {
  return framed_.async_send(payload);
}

boost::asio::awaitable<IpcStream::Framed::NextFrame> IpcStream::next_frame(
    std::optional<std::uint64_t> ms_timeout) {
  // (Two plain statements: g++ 12 mishandles temporaries of co_await inside ?:.)
  Framed::NextFrame frame;
  // The deadline is fixed once per call, so a frame arriving in several pieces gets `ms_timeout`
  // in total, not for each piece.
  if (ms_timeout)
    frame = co_await framed_.async_next_frame_until(deadline_after(*ms_timeout));
  else
    frame = co_await framed_.async_next_frame();
  // A successful but empty frame means the peer closed; making it an error here lets callers
  // dereference `**frame` after a single check.
  if (frame && !frame->has_value()) co_return reset_by_peer();
  co_return frame;
}

boost::asio::awaitable<Result<std::optional<Data>>> IpcStream::next_message(
    std::optional<std::uint64_t> ms_timeout) {
  auto frame = co_await next_frame(ms_timeout);
  if (!frame) co_return frame.error();
  const std::string_view text = bc::as_text(**frame);
  // Bad text counts as success with no message, so a server loop can skip it and read on, while an
  // error ends the connection's loop.
  if (!kvt_common::utf8::is_valid(text)) co_return std::optional<Data>();
  co_return decoded_message(decode_data(text));
}

boost::asio::awaitable<Result<std::optional<Data>>> IpcStream::next() {
  return next_message(std::nullopt);
}

boost::asio::awaitable<Result<std::optional<Data>>> IpcStream::next_with_timeout(
    std::uint64_t ms_timeout) {
  // A timeout of 0 is still a limit; only nullopt waits without one.
  return next_message(ms_timeout);
}

boost::asio::awaitable<Result<std::string>> IpcStream::next_bytes() {
  auto frame = co_await next_frame(std::nullopt);
  if (!frame) co_return frame.error();
  // Copied because the view points into `frame`, which ends with this coroutine.
  co_return std::string(bc::as_text(**frame));
}

boost::asio::awaitable<Result<std::string>> IpcStream::next_bytes_with_timeout(
    std::uint64_t ms_timeout) {
  auto frame = co_await next_frame(ms_timeout);
  if (!frame) co_return frame.error();
  co_return std::string(bc::as_text(**frame));
}

}  // namespace libtovarind::ipc
