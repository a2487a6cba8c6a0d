// The framed TCP transport against loopback peers: frame boundaries across reads, the end of the
// stream, the frame size limit, the send flush threshold, and how connections are made.
#include "kvt_common/net/socket_client.hpp"
#include "kvt_common/net/tcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kvt_common/net/framed_stream.hpp"
#include "support/run_task.hpp"

namespace asio = boost::asio;
namespace bc = kvt_common::bytes_codec;
namespace sc = kvt_common::socket_client;
using kvt_common::Error;
using kvt_common::ErrorKind;
using kvt_common::Result;
using kvt_common::tcp::Bytes;
using kvt_common::tcp::TcpTransport;
using kvt_test::run_until_done;

namespace {

// Builds the expected wire form with the same codec the transport uses: a length header, then the
// payload. The header grows with the payload, one byte for the 10-byte text used below and two for
// 100 bytes. EXPECT is used here because gtest's ASSERT macros work only in functions returning
// void.
std::string frame(std::string_view payload) {
  bc::ByteBuffer buf;
  EXPECT_TRUE(bc::FrameCodec().encode(bc::as_bytes(payload), buf));
  return std::string(bc::as_text(buf.view()));
}

// A listening socket on a loopback literal, driven by plain blocking calls from the test.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // The zeroed storage leaves the port at 0, so the kernel picks a free one on bind and tests
  // running side by side do not collide. getsockname then reads the chosen port back.
  explicit Listener(const char* host = "127.0.0.1", int backlog = 16) {
    sockaddr_storage ss{};
    socklen_t len;
    // A colon occurs in IPv6 literals but not in IPv4 ones, which is enough to choose the address
    // family.
    if (std::string(host).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // From here the kernel completes handshakes by itself and queues them. That lets a test
    // connect first and call accept afterwards on the same thread.
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { ::close(fd); }
  // The next connection and its peer port.
  int accept(std::uint16_t* peer_port = nullptr) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Blocks until a connection is queued. The returned descriptor belongs to the caller, who has
    // to close it or hand it on.
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (peer_port)
      *peer_port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return c;
  }
};

// Loops because send may take just a part of the data. MSG_NOSIGNAL turns a closed peer into a
// failed call instead of a SIGPIPE that would end the test process. The ASSERT leaves this
// function but not the calling test.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One recv call, which may return less than asked. End of stream and an error both come back as an
// empty string.
std::string recv_some(int fd, std::size_t at_most) {
  std::string out(at_most, '\0');
  const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Repeats recv until count bytes are there. If the stream ends early the result is shorter, so
// callers notice through their comparison with the expected text.
std::string recv_exactly(int fd, std::size_t count) {
  std::string out;
  while (out.size() < count) {
    std::string part = recv_some(fd, count - out.size());
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// Both ends of one loopback connection: the transport under test and the peer as a raw blocking
// descriptor. The context is declared first and so destroyed last, since the transport's socket
// depends on it.
struct Connected {
  asio::io_context ctx{1};
  Listener listener;
  std::optional<TcpTransport> transport;
  int peer = -1;

  Connected() {
    auto r = run_until_done(ctx, sc::connect_framed_tcp(
                                     "127.0.0.1:" + std::to_string(listener.port), {}, 2000));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (r) transport.emplace(std::move(*r));
    peer = listener.accept();
  }
  // The transport goes first, while its context is still alive. A test that closes the peer itself
  // sets it to -1 so that it is not closed twice.
  ~Connected() {
    transport.reset();
    if (peer >= 0) ::close(peer);
  }
  // Drives the context on the calling thread until one next_frame call finishes, so the tests can
  // read frames as if the call were blocking.
  TcpTransport::NextFrame next() { return run_until_done(ctx, transport->next_frame()); }
};

// Folds the three outcomes of next_frame into one comparable string: an error, an empty optional
// for the end of the stream, or the payload. An empty frame gives "" and so stays distinct from
// "<end>".
std::string text_of(const TcpTransport::NextFrame& f) {
  if (!f) return "error: " + f.error().message;
  if (!f->has_value()) return "<end>";
  return std::string((*f)->begin(), (*f)->end());
}

// A byte stream that records what it is given: each write takes at most `write_limit` bytes,
// and the writes whose numbers are in `fail_writes` fail with a broken pipe.
struct RecordingStream : kvt_common::tcp::ByteStream {
  // The records live in the test, because the stream itself is moved into the transport. They must
  // be declared before the transport so that they outlive it.
  std::vector<std::string>* writes;
  int* flushes;
  std::size_t write_limit = SIZE_MAX;
  // Numbers count from 0 over the write calls, failed ones included: {0} breaks the first write
  // and lets the second through.
  std::vector<std::size_t> fail_writes;
  std::size_t calls = 0;
  RecordingStream(std::vector<std::string>* w, int* f) : writes(w), flushes(f) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<Result<std::size_t>> write(bc::ByteView b) override {
    // Counted before the failure check, so a failed call uses up its number and a retry gets the
    // next one. A failed write is not added to the record.
    const std::size_t call = calls++;
    for (std::size_t f : fail_writes)
      if (f == call) co_return Error::from_errno(EPIPE);
    // With a limit of 0 the call still succeeds but reports zero bytes taken, which is different
    // from an error.
    const std::size_t n = std::min(b.size(), write_limit);
    writes->push_back(std::string(bc::as_text(b.first(n))));
    co_return n;
  }
  asio::awaitable<Result<void>> flush() override {
    ++*flushes;
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> shutdown() override { co_return Result<void>(); }
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const bc::ByteView>) override {
    co_return std::size_t{0};
  }
  bool is_write_vectored() const override { return false; }
};

}  // namespace

// The 11 bytes (4, 1 and 6) are sent together before the first read. What a read brings in beyond
// the current frame has to stay buffered for the following calls.
TEST(TcpTransportTest, SeveralFramesInOneReadComeOutOnePerCall) {
  Connected c;
  send_all(c.peer, frame("one") + frame("") + frame("three"));
  EXPECT_EQ(text_of(c.next()), "one");
  EXPECT_EQ(text_of(c.next()), "");  // the empty frame, header 0x00 alone
  EXPECT_EQ(text_of(c.next()), "three");
  ::shutdown(c.peer, SHUT_WR);
  EXPECT_EQ(text_of(c.next()), "<end>");  // closed between frames: no error
  EXPECT_EQ(text_of(c.next()), "<end>");  // and again
}

TEST(TcpTransportTest, FrameSplitOverReadsIsReturnedWhenComplete) {
  Connected c;
  const std::string big(100000, 'z');  // a three-byte header, larger than the first buffer
  // 3 bytes for the first frame and 100003 for the second, 100006 in all.
  const std::string wire = frame("ab") + frame(big);
  // Stays empty until the second frame has been returned, which makes it the stop condition of the
  // loop below.
  std::optional<TcpTransport::NextFrame> got;
  // Captureless: the coroutine outlives the lambda object.
  auto reader = [](TcpTransport* t, std::optional<TcpTransport::NextFrame>* out)
      -> asio::awaitable<void> {
    auto first = co_await t->next_frame();
    EXPECT_EQ(text_of(first), "ab");
    *out = co_await t->next_frame();
  };
  asio::co_spawn(c.ctx, reader(&*c.transport, &got), asio::detached);
  // Piece by piece from another thread, with pauses so the transport reads in between.
  std::thread sender([&] {
    // Piece sizes run 1, 4, 13, 40, 121 and so on. The first piece is the header of "ab" alone;
    // the second holds "ab" plus the first two of the big frame's three header bytes, so the cut
    // also falls inside a header.
    for (std::size_t at = 0, step = 1; at < wire.size(); at += step, step = step * 3 + 1) {
      send_all(c.peer, std::string_view(wire).substr(at, step));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Bounds the wait, so a frame that never completes fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The earlier run for connecting may have left the context stopped, and a stopped context
  // returns from run_one_for at once without doing work.
  c.ctx.restart();
  while (!got && std::chrono::steady_clock::now() < give_up)
    c.ctx.run_one_for(std::chrono::milliseconds(100));
  // Must come before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the process.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), big);
  // The two frames used up every byte received; nothing of the header or payload is left behind.
  EXPECT_EQ(c.transport->read_buffer().size(), 0u);
}

TEST(TcpTransportTest, PeerClosingInsideAFrameIsBytesRemainingThenEnd) {
  // Payload bytes missing; only the header there; half of a two-byte header.
  const std::string cases[] = {frame("0123456789").substr(0, 4), frame("0123456789").substr(0, 1),
                               frame(std::string(100, 'q')).substr(0, 1)};
  // The cut pieces are 4, 1 and 1 bytes long; the first is a header with 3 of its 10 payload
  // bytes. Each case needs a new connection because the previous one has ended.
  for (const std::string& sent : cases) {
    Connected c;
    send_all(c.peer, frame("whole") + sent);
    ::shutdown(c.peer, SHUT_WR);
    EXPECT_EQ(text_of(c.next()), "whole");
    // The complete frame before the cut is delivered normally. The leftover bytes are reported by
    // the next call, once, and after that the stream simply counts as ended.
    auto broken = c.next();
    ASSERT_FALSE(broken) << "sent " << sent.size() << " bytes of a frame";
    EXPECT_EQ(broken.error().message, "bytes remaining on stream");
    EXPECT_EQ(broken.error().kind, ErrorKind::Other);
    EXPECT_EQ(text_of(c.next()), "<end>");
  }
}

TEST(TcpTransportTest, ReadErrorIsFollowedByOneEndThenReadingAgain) {
  Connected c;
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end,
  // so the transport's read fails.
  linger reset{1, 0};
  ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(c.peer);  // a reset
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  c.peer = -1;
  auto failed = c.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::ConnectionReset) << failed.error().message;
  EXPECT_EQ(text_of(c.next()), "<end>");
  // The failure is cleared: the next call reads again and finds the stream ended.
  EXPECT_EQ(text_of(c.next()), "<end>");
}

TEST(TcpTransportTest, SendWritesOneFrameAndLeavesTheBufferEmpty) {
  Connected c;
  // Payloads of 0, 5 and 80 bytes. All go over one connection, so a stray byte after one frame
  // would show up in the comparison of the next.
  for (std::string_view payload : {"", "hello", "0123456789012345678901234567890123456789"
                                                 "0123456789012345678901234567890123456789"}) {
    ASSERT_TRUE(run_until_done(c.ctx, c.transport->send_bytes(bc::as_bytes(payload))));
    EXPECT_EQ(c.transport->write_buffer().size(), 0u);
    const std::string expected = frame(payload);
    EXPECT_EQ(recv_exactly(c.peer, expected.size()), expected);
  }
}

TEST(TcpTransportTest, LargestFrameGoesOutWithAFourByteHeaderAndOneMoreIsOverflow) {
  Connected c;
  // This is 2^30 - 1, or 1073741823 bytes.
  constexpr std::size_t largest = 0x3FFFFFFF;
  // Zero pages that are never written: the payload costs no memory of its own.
  void* region = ::mmap(nullptr, largest + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const bc::ByteView too_long(static_cast<const std::uint8_t*>(region), largest + 1);

  // The refused send comes first and on the same connection. Anything it had left in the buffer or
  // on the wire would appear ahead of the header checked below.
  auto overflow = run_until_done(c.ctx, c.transport->send_bytes(too_long));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "Overflow");
  EXPECT_EQ(overflow.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(c.transport->write_buffer().size(), 0u);

  std::atomic<std::size_t> received{0};
  std::string head;
  // The peer has to be read in parallel: the frame is far larger than the socket buffers, so the
  // send could not finish on its own.
  std::thread drain([&] {
    head = recv_exactly(c.peer, 4);
    std::vector<char> buf(1 << 20);
    std::size_t total = head.size();
    // The total already includes the four header bytes, hence the target of largest + 4, or
    // 1073741827.
    while (total < largest + 4) {
      const ssize_t n = ::recv(c.peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    received = total;
  });
  // A gigabyte over loopback can take a while, so this run gets its own limit of two minutes.
  auto sent = run_until_done(c.ctx, c.transport->send_bytes(too_long.first(largest)),
                             std::chrono::seconds(120));
  // After the join, head can be read without a race. The mapping is released only once the send is
  // over, because the view points into it.
  drain.join();
  ::munmap(region, largest + 1);
  ASSERT_TRUE(sent) << sent.error().message;
  // Nothing of the refused frame went out: the stream starts with the 4-byte header.
  EXPECT_EQ(head, std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(received.load(), largest + 4);
}

TEST(TcpTransportTest, SendFlushesWhatIsStillBufferedFirstAtTheThreshold) {
  // Bytes can stay buffered only after a send failed; 9000 left over are flushed before the new
  // frame is encoded, 100 left over go out together with it.
  for (std::size_t left_over : {9000u, 100u}) {
    std::vector<std::string> writes;
    int flushes = 0;
    auto stream = std::make_unique<RecordingStream>(&writes, &flushes);
    // The first write fails after the frame was encoded, which leaves the whole frame in the write
    // buffer.
    stream->fail_writes = {0};
    asio::io_context ctx(1);
    TcpTransport t(std::move(stream), {});
    // Payloads of 8998 and 98 bytes, giving frames of 9000 and 100 bytes on either side of the
    // 8192 threshold.
    const std::string first(left_over - 2, 'a');  // a two-byte header: left_over bytes in all
    EXPECT_FALSE(run_until_done(ctx, t.send_bytes(bc::as_bytes(first))));
    EXPECT_EQ(t.write_buffer().size(), left_over);

    ASSERT_TRUE(run_until_done(ctx, t.send_bytes(bc::as_bytes("next"))));
    if (left_over >= 8192) {
      // The failed write is not recorded, so these two are the old frame, flushed first, and then
      // the new one.
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0], frame(first));
      EXPECT_EQ(writes[1], frame("next"));
      EXPECT_EQ(flushes, 2);  // after each flush of the buffer
    } else {
      // Below the threshold the new frame is appended to the old one, and a single write carries
      // 100 + 5 = 105 bytes.
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0], frame(first) + frame("next"));
      EXPECT_EQ(flushes, 1);
    }
    EXPECT_EQ(t.write_buffer().size(), 0u);
  }
}

TEST(TcpTransportTest, WriteTakingNothingIsWriteZero) {
  std::vector<std::string> writes;
  int flushes = 0;
  auto stream = std::make_unique<RecordingStream>(&writes, &flushes);
  // Each write reports success with zero bytes. Without an error of its own, a loop waiting for
  // the buffer to drain would never end.
  stream->write_limit = 0;
  asio::io_context ctx(1);
  TcpTransport t(std::move(stream), {});
  auto r = run_until_done(ctx, t.send_bytes(bc::as_bytes("payload")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to write frame to transport");
  EXPECT_EQ(r.error().kind, ErrorKind::WriteZero);
}

TEST(TcpTransportTest, SendTimeLimitEndsInTheTimeOutError) {
  Connected c;
  c.transport->set_send_timeout_ms(100);
  const std::string big(8 << 20, 'x');  // more than the socket buffers hold; the peer never reads
  // A default Result<void> is a success, so the loop below starts.
  Result<void> r;
  // Early sends may still fit if the system's buffers are large. Up to 64 sends of 8 MiB, 512 MiB
  // in all, are tried, and the first failure ends the loop.
  for (int i = 0; i < 64 && r; ++i)
    r = run_until_done(c.ctx, c.transport->send_bytes(bc::as_bytes(big)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST(TcpTransportTest, CipherSealsSentFramesAndOpensReceivedOnes) {
  asio::io_context ctx(1);
  Listener listener;
  auto a = run_until_done(ctx, sc::connect_framed_tcp(
                                   "127.0.0.1:" + std::to_string(listener.port), {}, 2000));
  ASSERT_TRUE(a);
  const int accepted = listener.accept();
  asio::ip::tcp::socket server_socket(ctx);
  // The asio socket takes over the accepted descriptor, so this test does not close it. The
  // protocol has to match the family of the listener, here IPv4.
  server_socket.assign(asio::ip::tcp::v4(), accepted);
  TcpTransport b(std::make_unique<kvt_common::tcp::PlainTcpStream>(std::move(server_socket)), {});

  // Both ends get the same key, and each keeps its own counters. Frames open only while the
  // sender's and receiver's counters agree.
  kvt_common::FrameCipher::Key key{};
  key[0] = 7;
  a->set_cipher(kvt_common::FrameCipher(key));
  b.set_cipher(kvt_common::FrameCipher(key));
  ASSERT_TRUE(run_until_done(ctx, a->send_bytes(bc::as_bytes("secret one"))));
  ASSERT_TRUE(run_until_done(ctx, a->send_bytes(bc::as_bytes("secret two"))));
  // Both sends finished before this read; the sealed frames were waiting in the socket.
  EXPECT_EQ(text_of(run_until_done(ctx, b.next_frame())), "secret one");
  EXPECT_EQ(text_of(run_until_done(ctx, b.next_frame())), "secret two");
  // Two frames sealed on one side and two opened on the other, so both counters stand at 2.
  EXPECT_EQ(a->cipher()->send_seq(), 2u);
  EXPECT_EQ(b.cipher()->recv_seq(), 2u);

  // An empty frame passes unopened; an unsealed one is a decryption error in place of the frame.
  a->set_cipher(std::nullopt);
  ASSERT_TRUE(run_until_done(ctx, a->send_bytes(bc::as_bytes(""))));
  ASSERT_TRUE(run_until_done(ctx, a->send_bytes(bc::as_bytes("not sealed at all"))));
  ASSERT_TRUE(run_until_done(ctx, a->send_bytes(bc::as_bytes("after"))));
  EXPECT_EQ(text_of(run_until_done(ctx, b.next_frame())), "");
  // The empty frame did not move the counter, since there was nothing to open.
  EXPECT_EQ(b.cipher()->recv_seq(), 2u);
  EXPECT_EQ(text_of(run_until_done(ctx, b.next_frame())), "error: decryption error");
  // A failed opening still advances the counter, here from 2 to 3.
  EXPECT_EQ(b.cipher()->recv_seq(), 3u);
  // The stream goes on: the next frame is read (and fails to open under counter 4).
  EXPECT_EQ(text_of(run_until_done(ctx, b.next_frame())), "error: decryption error");
  EXPECT_EQ(b.cipher()->recv_seq(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Connecting

TEST(ConnectFramedTcpTest, LocalAddressIsReusedWhileAnotherSocketHoldsIt) {
  asio::io_context ctx(1);
  Listener listener;
  // Another socket of this process, made the same way, holds the address.
  auto holder = sc::new_bound_socket(ctx.get_executor(),
                                     {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(holder) << holder.error().message;
  // Port 0 asked the system for a free port; this is the one it gave. The holder stays open to the
  // end of the test, so the connection below has to share the address with it.
  const sc::Endpoint local = holder->local_endpoint();
  ASSERT_NE(local.port(), 0);

  auto t = run_until_done(ctx, sc::connect_framed_tcp(
                                   "127.0.0.1:" + std::to_string(listener.port), local, 2000));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->local_addr(), local);
  std::uint16_t peer_port = 0;
  const int accepted = listener.accept(&peer_port);
  // The port seen by the accepting side confirms that the connection really leaves from the
  // requested address, not merely that the transport reports it.
  EXPECT_EQ(peer_port, local.port());
  ::close(accepted);
}

TEST(ConnectFramedTcpTest, WithoutLocalTheSystemChoosesThePort) {
  asio::io_context ctx(1);
  for (const char* host : {"127.0.0.1", "::1"}) {
    Listener listener(host);
    // An IPv6 address needs brackets, as the colon before the port could otherwise not be told
    // from those in the address.
    const std::string target = std::string(host).find(':') != std::string::npos
                                   ? "[" + std::string(host) + "]:" + std::to_string(listener.port)
                                   : std::string(host) + ":" + std::to_string(listener.port);
    // Nothing accepts this connection: the handshake completes in the listener's queue, and that
    // is enough for connect to succeed.
    auto t = run_until_done(ctx, sc::connect_framed_tcp(target, std::nullopt, 2000));
    ASSERT_TRUE(t) << target << ": " << t.error().message;
    EXPECT_EQ(t->local_addr().address(), asio::ip::make_address(host));
    EXPECT_NE(t->local_addr().port(), 0);
    // The transport has to report its own end of the connection, not the port it connected to.
    EXPECT_NE(t->local_addr().port(), listener.port);
  }
}

TEST(ConnectFramedTcpTest, FirstAddressRefusingLeadsToTheSecond) {
  asio::io_context ctx(1);
  Listener listener;
  // Borrowed from a listener that is gone by the end of the block, so connecting to this port is
  // refused rather than left unanswered.
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // The refusing address is listed first, so success requires moving on to the second one.
  auto t = run_until_done(ctx, sc::connect_first({{loopback, closed_port}, {loopback, listener.port}},
                                                 std::nullopt, 2000, "two addresses"));
  ASSERT_TRUE(t) << t.error().message;
  std::uint16_t peer_port = 0;
  const int accepted = listener.accept(&peer_port);
  // Equal ports show that the accepted connection is the one this transport holds.
  EXPECT_EQ(peer_port, t->local_addr().port());
  ::close(accepted);
}

TEST(ConnectFramedTcpTest, NoAddressLeftNamesTheTargetAsPassed) {
  asio::io_context ctx(1);
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  const std::string text = "127.0.0.1:" + std::to_string(closed_port);
  auto by_text = run_until_done(ctx, sc::connect_framed_tcp(text, std::nullopt, 2000));
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_text.error().message, "Failed to connect to " + text);

  // For an endpoint argument the message uses the endpoint's text form, with brackets around an
  // IPv6 address.
  const sc::Endpoint v6(asio::ip::make_address("::1"), closed_port);
  auto by_addr = run_until_done(ctx, sc::connect_framed_tcp(v6, std::nullopt, 2000));
  ASSERT_FALSE(by_addr);
  EXPECT_EQ(by_addr.error().message, "Failed to connect to [::1]:" + std::to_string(closed_port));

  // A bind failure is a failed attempt too.
  Listener taken;
  // The local address is held by a listener, so the attempt fails at bind. The message still names
  // the target and not the local address.
  const sc::Endpoint busy(asio::ip::make_address("127.0.0.1"), taken.port);
  auto by_bind = run_until_done(ctx, sc::connect_framed_tcp(text, busy, 2000));
  ASSERT_FALSE(by_bind);
  EXPECT_EQ(by_bind.error().message, "Failed to connect to " + text);
}

TEST(ConnectFramedTcpTest, ConnectThatNeverCompletesCountsAsAFailedAttempt) {
  asio::io_context ctx(1);
  // A listener that never accepts, its queue filled: further handshakes go unanswered.
  Listener full("127.0.0.1", 0);
  // Kept open until the attempt is over, so that the connections go on occupying the queue.
  std::vector<int> fillers;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(full.port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Eight attempts are more than a queue of backlog 0 takes. Their results are ignored, since some
  // of them are meant to stay pending.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a connect to the full queue would otherwise hold up the test itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the kernel time to finish the handshakes that still fit before the real attempt starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string text = "127.0.0.1:" + std::to_string(full.port);
  auto r = run_until_done(ctx, sc::connect_framed_tcp(text, std::nullopt, 300));
  // Closed before the ASSERT, which could return early and leave the descriptors open.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to " + text);
}

// A target that cannot be parsed returns its own parse error, not the "Failed to connect" message.
// 70000 is a number but exceeds 65535, the largest port, so it gets a different message from a
// missing port.
TEST(ConnectFramedTcpTest, TargetTextsThatAreNoAddress) {
  asio::io_context ctx(1);
  auto no_port = run_until_done(ctx, sc::connect_framed_tcp("localhost", std::nullopt, 500));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message, "invalid socket address");
  auto bad_port = run_until_done(ctx, sc::connect_framed_tcp("localhost:70000", std::nullopt, 500));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().message, "invalid port value");
}

TEST(ConnectFramedTcpTest, SocketAddressLiterals) {
  // Parsing a literal and printing it again must give the same text, brackets included. No
  // connection or name lookup is involved.
  const auto v4 = sc::parse_socket_addr("192.0.2.7:21116");
  ASSERT_TRUE(v4);
  EXPECT_EQ(sc::endpoint_text(*v4), "192.0.2.7:21116");
  const auto v6 = sc::parse_socket_addr("[2001:db8::1]:21116");
  ASSERT_TRUE(v6);
  EXPECT_EQ(sc::endpoint_text(*v6), "[2001:db8::1]:21116");
  // Rejected are a host name, an IPv6 address without brackets (the last group could be a port or
  // part of the address), missing ports, a signed port, 65536 as one above the maximum, and a port
  // that is no number.
  for (const char* not_literal : {"host:1", "2001:db8::1:5", "[::1]", "1.2.3.4", "1.2.3.4:+5",
                                  "1.2.3.4:65536", "[::1]:x"})
    EXPECT_FALSE(sc::parse_socket_addr(not_literal)) << not_literal;
}

TEST(ConnectFramedTcpTest, BoundSocketFailsOnAnAddressInUse) {
  asio::io_context ctx(1);
  Listener plain;  // bound without the reuse options
  // Sharing an address needs the consent of both sockets. The options on the new one do not help
  // while a plain listener holds the port, unlike the holder made by this same function in the
  // reuse test.
  auto s = sc::new_bound_socket(ctx.get_executor(),
                                {asio::ip::make_address("127.0.0.1"), plain.port});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::AddrInUse) << s.error().message;
}
