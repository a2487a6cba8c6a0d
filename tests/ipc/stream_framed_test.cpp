// The framed stream over a scripted stream, to reach the outcomes that real sockets rarely give.
#include "kvt_common/net/framed_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ipc_test_util.hpp"

namespace asio = boost::asio;
namespace bc = kvt_common::bytes_codec;
using ipc_test::run_until_done;
using kvt_common::ErrorKind;

namespace {

// Each read hands out the next scripted step: bytes, or an error code; each write accepts at
// most `write_limit` bytes (0: accepts nothing and reports no error).
struct ScriptedStream {
  struct Step {
    std::string bytes;
    boost::system::error_code ec;
  };
  using executor_type = asio::any_io_executor;

  explicit ScriptedStream(executor_type ex) : executor(std::move(ex)) {}

  executor_type executor;
  std::deque<Step> reads;
  std::size_t write_limit = SIZE_MAX;
  // Holds just the accepted part of each write, so a refused write adds nothing here while
  // `write_calls` still gains an entry.
  std::string written;
  std::vector<std::size_t> write_calls;  // bytes offered to each write

  executor_type get_executor() const { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          // An exhausted script reads as end of file, so a test gets a closing peer without a step
          // for it.
          Step step = reads.empty() ? Step{"", asio::error::eof} : std::move(reads.front());
          if (!reads.empty()) reads.pop_front();
          std::size_t n = asio::buffer_copy(buffers, asio::buffer(step.bytes));
          // A buffer smaller than the step takes what fits and the rest becomes the next step with
          // no error, so an error scripted beside long bytes comes with their first part.
          if (n < step.bytes.size()) reads.push_front({step.bytes.substr(n), {}});
          // Posting keeps the handler from running inside the call that started the read, as Asio
          // requires of asynchronous operations.
          asio::post(executor,
                     [h = std::move(handler), ec = step.ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::string all(asio::buffer_size(buffers), '\0');
          asio::buffer_copy(asio::buffer(all), buffers);
          write_calls.push_back(all.size());
          const std::size_t n = std::min(all.size(), write_limit);
          written.append(all, 0, n);
          asio::post(executor, [h = std::move(handler), n]() mutable {
            std::move(h)(boost::system::error_code(), n);
          });
        },
        token);
  }
};

}  // namespace

// Zero bytes accepted without an error must end the send, because retrying could loop for ever.
// The 4 bytes left are the header and "abc".
TEST(FramedStreamTest, WriteAcceptingNothingIsWriteZero) {
  asio::io_context ctx(1);
  ScriptedStream scripted(ctx.get_executor());
  scripted.write_limit = 0;
  bc::FramedStream<ScriptedStream> framed(std::move(scripted));
  auto r = run_until_done(ctx, framed.async_send(bc::as_bytes("abc")));
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().kind, ErrorKind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write frame to transport");
  EXPECT_EQ(framed.write_buffer().size(), 4u);  // the frame stays queued
}

// Short writes are continued until the frame is out.
TEST(FramedStreamTest, ShortWritesAreContinued) {
  asio::io_context ctx(1);
  ScriptedStream scripted(ctx.get_executor());
  // The 12-byte frame needs four writes of 3 bytes.
  scripted.write_limit = 3;
  bc::FramedStream<ScriptedStream> framed(std::move(scripted));
  auto r = run_until_done(ctx, framed.async_send(bc::as_bytes("hello world")));
  ASSERT_TRUE(r.has_value());
  // The header is the length shifted left by two, with the low two bits telling the header size
  // less one: 11 << 2 = 0x2c, one byte.
  EXPECT_EQ(framed.next_layer().written,
            "\x2c"
            "hello world");
  EXPECT_TRUE(framed.write_buffer().empty());
}

// With 8192 bytes or more left queued by a failed flush, a send writes them out before it
// queues its own frame; with fewer, both go out in one write.
TEST(FramedStreamTest, BackPressureBoundary) {
  struct Case {
    std::size_t stuck_payload;  // queued frame = header + payload
    std::vector<std::size_t> writes;
  };
  // 8189 bytes take a 2-byte header, so 8191 are queued, below the mark, and the 2-byte frame of
  // "x" joins them: 8193 in one write. 8190 makes exactly 8192 and is flushed alone. 20000 needs a
  // 3-byte header, hence 20003.
  const Case cases[] = {{8189, {8191 + 2}}, {8190, {8192, 2}}, {20000, {20003, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stuck_payload);
    asio::io_context ctx(1);
    ScriptedStream scripted(ctx.get_executor());
    scripted.write_limit = 0;
    bc::FramedStream<ScriptedStream> framed(std::move(scripted));
    const std::string stuck(c.stuck_payload, 's');
    ASSERT_TRUE(run_until_done(ctx, framed.async_send(bc::as_bytes(stuck))).has_error());
    framed.next_layer().write_limit = SIZE_MAX;
    // The failed send has logged its own attempt, which must not count among the writes compared
    // below.
    framed.next_layer().write_calls.clear();
    ASSERT_TRUE(run_until_done(ctx, framed.async_send(bc::as_bytes("x"))).has_value());
    EXPECT_EQ(framed.next_layer().write_calls, c.writes);
    EXPECT_EQ(framed.next_layer().written.substr(framed.next_layer().written.size() - 2), "\x04x");
  }
}

TEST(FramedStreamTest, ReadErrorIsReportedOnceThenTheEnd) {
  asio::io_context ctx(1);
  ScriptedStream scripted(ctx.get_executor());
  // The header announces 3 bytes but 2 arrive before the reset. The whole frame in the third step
  // must not come out after the error. The literal is split because `\x0cab` would read as one hex
  // escape.
  scripted.reads = {{"\x0c"
                     "ab",
                     {}},
                    {"", asio::error::connection_reset},
                    {"\x04z", {}}};
  bc::FramedStream<ScriptedStream> framed(std::move(scripted));
  auto error = run_until_done(ctx, framed.async_next_frame());
  ASSERT_TRUE(error.has_error());
  EXPECT_EQ(error.error().kind, ErrorKind::ConnectionReset);
  auto end = run_until_done(ctx, framed.async_next_frame());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// Bytes arrive in pieces that split headers and payloads; several frames come from one read.
TEST(FramedStreamTest, FramesAcrossSplitReads) {
  asio::io_context ctx(1);
  ScriptedStream scripted(ctx.get_executor());
  const std::string payload(300, 'p');
  // 300 << 2 | 1 = 0x4b1, sent low byte first. The 307 bytes make 44 reads, and the last holds the
  // final payload byte and both short frames.
  const std::string wire = "\xb1" + std::string("\x04") + payload + "\x04x\x08yz";
  for (std::size_t at = 0; at < wire.size(); at += 7)
    scripted.reads.push_back({wire.substr(at, 7), {}});
  bc::FramedStream<ScriptedStream> framed(std::move(scripted));
  std::vector<std::string> frames;
  for (;;) {
    auto f = run_until_done(ctx, framed.async_next_frame());
    ASSERT_TRUE(f.has_value()) << f.error().message;
    if (!f->has_value()) break;
    frames.emplace_back(bc::as_text(**f));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{payload, "x", "yz"}));
}

TEST(FramedStreamTest, DecodeErrorIsReportedThenTheEnd) {
  asio::io_context ctx(1);
  ScriptedStream scripted(ctx.get_executor());
  // Both frames arrive in one read: 2 bytes pass the limit of 2 given to the codec, while the
  // second header, 0x0c, announces 3.
  scripted.reads = {
      {"\x08"
       "ab\x0c"
       "abc",
       {}}};
  bc::FramedStream<ScriptedStream> framed(std::move(scripted), bc::FrameCodec(false, 2));
  auto ok = run_until_done(ctx, framed.async_next_frame());
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  auto too_big = run_until_done(ctx, framed.async_next_frame());
  ASSERT_TRUE(too_big.has_error());
  EXPECT_EQ(too_big.error().message, "Too big packet");
  // The refused payload arrived too, yet the stream ends instead of trying to decode past the bad
  // header.
  auto end = run_until_done(ctx, framed.async_next_frame());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}
