#include "ipc/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/data/data_json.hpp"
#include "ipc_test_util.hpp"

namespace asio = boost::asio;
using ipc_test::frame;
using ipc_test::run_until_done;
using kvt_common::ErrorKind;
using kvt_common::Result;
using libtovarind::ipc::Data;
using libtovarind::ipc::IpcStream;
using libtovarind::ipc::UnixSocket;

namespace {

// One end as an IpcStream, the other as a plain socket the test writes and reads by hand.
struct Pair {
  asio::io_context ctx{1};
  std::optional<IpcStream> stream;
  UnixSocket peer{ctx};

  Pair() {
    UnixSocket ours(ctx);
    asio::local::connect_pair(ours, peer);
    stream.emplace(std::move(ours));
  }

  void peer_write(std::string_view bytes) {
    asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
  }
  std::string peer_read(std::size_t n) {
    std::string out(n, '\0');
    asio::read(peer, asio::buffer(out.data(), n));
    return out;
  }
  void peer_close() { peer.close(); }

  Result<std::optional<Data>> next() { return run_until_done(ctx, stream->next()); }
  Result<std::string> next_bytes() { return run_until_done(ctx, stream->next_bytes()); }
  Result<std::string> next_bytes_with_timeout(std::uint64_t ms) {
    return run_until_done(ctx, stream->next_bytes_with_timeout(ms));
  }
};

}  // namespace

TEST(IpcStreamTest, PeerClosingBetweenFramesIsResetByThePeer) {
  Pair p;
  p.peer_write(frame("one"));
  p.peer_close();
  auto first = p.next_bytes();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "one");
  for (int i = 0; i < 2; ++i) {
    auto end = p.next();
    ASSERT_TRUE(end.has_error());
    EXPECT_EQ(end.error().message, "reset by the peer");
    EXPECT_EQ(end.error().kind, ErrorKind::ConnectionReset);
  }
}

// Closing inside a frame (two bytes into a five-byte payload, or right after the header) is an
// error; the call after it reports the end.
TEST(IpcStreamTest, PeerClosingInsideAFrame) {
  for (std::string_view partial : {std::string_view("\x14"
                                                    "ab"),
                                   std::string_view("\x14"), std::string_view("\x02\x00")}) {
    SCOPED_TRACE(testing::PrintToString(std::string(partial)));
    Pair p;
    p.peer_write(partial);
    p.peer_close();
    auto broken = p.next();
    ASSERT_TRUE(broken.has_error());
    EXPECT_EQ(broken.error().message, "bytes remaining on stream");
    EXPECT_EQ(broken.error().kind, ErrorKind::Other);
    auto after = p.next();
    ASSERT_TRUE(after.has_error());
    EXPECT_EQ(after.error().message, "reset by the peer");
  }
}

// Frames that are not the JSON of a message give none and the connection reads on.
TEST(IpcStreamTest, UndecodableFramesAreDroppedSilently) {
  Pair p;
  const std::string valid = libtovarind::ipc::data_to_json(Data{libtovarind::ipc::data::Test{}});
  p.peer_write(frame("\xff\xfe not UTF-8") + frame("not json") + frame("") + frame(valid) +
               frame("after"));
  for (int i = 0; i < 3; ++i) {
    auto dropped = p.next();
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    EXPECT_FALSE(dropped->has_value());
  }
  auto message = p.next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, std::optional<Data>(Data{libtovarind::ipc::data::Test{}}));
  auto raw = p.next_bytes();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "after");
}

TEST(IpcStreamTest, SendWritesOneFrameOfTheJsonText) {
  Pair p;
  const Data data{libtovarind::ipc::data::Test{}};
  const std::string json = libtovarind::ipc::data_to_json(data);
  auto sent = run_until_done(p.ctx, p.stream->send(data));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(p.peer_read(frame(json).size()), frame(json));
}

TEST(IpcStreamTest, SendBytesUsesTheShortestHeader) {
  struct Case {
    std::size_t length;
    std::size_t header;
  };
  for (Case c : {Case{63, 1}, Case{64, 2}}) {
    Pair p;
    const std::string payload(c.length, 'x');
    ASSERT_TRUE(run_until_done(p.ctx, p.stream->send_bytes(payload)).has_value());
    const std::string wire = p.peer_read(c.header + c.length);
    EXPECT_EQ(static_cast<unsigned char>(wire[0]) & 3u, c.header - 1);
    EXPECT_EQ(wire.substr(c.header), payload);
  }
}

// A frame much larger than the socket buffer goes out while the peer reads it concurrently,
// and frames queued behind each other arrive in order.
TEST(IpcStreamTest, LargeFramesFlushAgainstAReadingPeer) {
  Pair p;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  auto reader = [&]() -> asio::awaitable<std::string> {
    std::string got(frame(big).size() + frame("tail").size(), '\0');
    auto [ec, n] = co_await asio::async_read(p.peer, asio::buffer(got.data(), got.size()),
                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    got.resize(n);
    co_return got;
  };
  std::string received;
  asio::co_spawn(p.ctx, reader(), [&](std::exception_ptr, std::string s) { received = s; });
  auto writer = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await p.stream->send_bytes(big);
    if (!r) co_return r;
    co_return co_await p.stream->send_bytes(std::string_view("tail"));
  };
  auto sent = run_until_done(p.ctx, writer());
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  while (received.empty() && p.ctx.run_one_for(std::chrono::seconds(5))) {
  }
  EXPECT_TRUE(received == frame(big) + frame("tail"));
}

// A write to a peer that has gone is an error, not a signal that ends the process.
TEST(IpcStreamTest, SendToAClosedPeerFails) {
  Pair p;
  p.peer_close();
  auto sent = run_until_done(p.ctx, p.stream->send_bytes(std::string(100000, 'x')));
  ASSERT_TRUE(sent.has_error());
  EXPECT_EQ(sent.error().kind, ErrorKind::BrokenPipe);
}

// A time-out keeps what arrived; the next read finishes the frame.
TEST(IpcStreamTest, TimeoutKeepsThePartialFrame) {
  Pair p;
  p.peer_write(std::string("\x14") + "ab");  // 5-byte payload, 2 bytes of it
  auto timed_out = p.next_bytes_with_timeout(50);
  ASSERT_TRUE(timed_out.has_error());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().message, "deadline has elapsed");

  auto nothing_more = p.next_bytes_with_timeout(20);
  ASSERT_TRUE(nothing_more.has_error());
  EXPECT_EQ(nothing_more.error().kind, ErrorKind::TimedOut);

  p.peer_write("cde");
  auto later = p.next_bytes();
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(*later, "abcde");
}

// An answer that comes after the time limit is not lost: a later next returns it.
TEST(IpcStreamTest, LateAnswerIsReadByTheNextCall) {
  Pair p;
  asio::steady_timer later(p.ctx, std::chrono::milliseconds(150));
  later.async_wait([&](boost::system::error_code) { p.peer_write(frame("late")); });
  auto timed_out = p.next_bytes_with_timeout(100);
  ASSERT_TRUE(timed_out.has_error());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
  auto answer = p.next_bytes();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "late");
}

// A frame that is already there is returned even with no time left.
TEST(IpcStreamTest, WaitingFrameBeatsAnExpiredTimer) {
  Pair p;
  p.peer_write(frame("ready") + frame("also"));
  auto first = p.next_bytes_with_timeout(0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, "ready");
  auto second = p.next_bytes_with_timeout(0);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, "also");
}

