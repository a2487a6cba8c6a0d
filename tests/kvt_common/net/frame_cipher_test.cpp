// The frame cipher: nonce layout, counters, sealing and opening, and the key wipe.
#include "kvt_common/net/frame_cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

using kvt_common::ErrorKind;
using kvt_common::FrameCipher;
using Bytes = std::vector<std::uint8_t>;

namespace {

FrameCipher::Key test_key() {
  FrameCipher::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TEST(FrameCipherTest, NonceIsTheCounterLittleEndianThenZeros) {
  FrameCipher::Nonce one{};
  one[0] = 0x01;
  EXPECT_EQ(FrameCipher::nonce_for(1), one);
  FrameCipher::Nonce two_fifty_six{};
  two_fifty_six[1] = 0x01;
  EXPECT_EQ(FrameCipher::nonce_for(256), two_fifty_six);
  FrameCipher::Nonce big{};
  for (int i = 0; i < 8; ++i) big[i] = static_cast<std::uint8_t>(0x08 - i);
  EXPECT_EQ(FrameCipher::nonce_for(0x0102030405060708ull), big);
}

// The sealed bytes are checked against the secret box called directly with a nonce built here,
// for the counter values 0 and 255 before the seal.
TEST(FrameCipherTest, SealUsesTheIncrementedCounterInTheCombinedForm) {
  ASSERT_GE(sodium_init(), 0);
  for (std::uint64_t before : {0ull, 255ull}) {
    FrameCipher cipher(test_key(), before, 7);
    const Bytes plain = bytes("hello frames");
    const Bytes sealed = cipher.seal_frame(plain);
    EXPECT_EQ(cipher.send_seq(), before + 1);
    EXPECT_EQ(cipher.recv_seq(), 7u);

    unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
    const std::uint64_t seq = before + 1;
    nonce[0] = static_cast<unsigned char>(seq & 0xff);
    nonce[1] = static_cast<unsigned char>(seq >> 8);
    Bytes expected(plain.size() + crypto_secretbox_MACBYTES);
    const auto key = test_key();
    crypto_secretbox_easy(expected.data(), plain.data(), plain.size(), nonce, key.data());
    EXPECT_EQ(sealed, expected) << "counter before the seal: " << before;
  }
}

TEST(FrameCipherTest, RoundTripIncludingTheEmptyPayload) {
  FrameCipher sender(test_key());
  FrameCipher receiver(test_key());
  for (std::string_view text : {"", "x", "a longer payload of several words"}) {
    Bytes frame = sender.seal_frame(bytes(text));
    EXPECT_EQ(frame.size(), text.size() + 16);
    ASSERT_TRUE(receiver.open_frame(frame)) << "payload: " << text;
    EXPECT_EQ(frame, bytes(text));
  }
  EXPECT_EQ(sender.send_seq(), 3u);
  EXPECT_EQ(sender.recv_seq(), 0u);  // a stream that only sends
  EXPECT_EQ(receiver.recv_seq(), 3u);
  EXPECT_EQ(receiver.send_seq(), 0u);  // one that only receives
}

TEST(FrameCipherTest, PayloadsShorterThanTwoBytesPassUnopened) {
  FrameCipher receiver(test_key(), 0, 41);
  for (const Bytes& raw : {Bytes{}, Bytes{0x5a}}) {
    Bytes frame = raw;
    ASSERT_TRUE(receiver.open_frame(frame));
    EXPECT_EQ(frame, raw);
    EXPECT_EQ(receiver.recv_seq(), 41u);
  }
}

TEST(FrameCipherTest, ShortOrForgedPayloadsFailAndStillAdvanceTheCounter) {
  FrameCipher receiver(test_key());
  std::uint64_t expected_seq = 0;
  for (std::size_t size : {2u, 15u, 16u, 40u}) {
    Bytes frame(size, 0x11);
    const Bytes before = frame;
    auto r = receiver.open_frame(frame);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message, "decryption error");
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(frame, before);  // the buffer keeps its content
    EXPECT_EQ(receiver.recv_seq(), ++expected_seq);
  }
}

TEST(FrameCipherTest, AfterAFailedOpenTheNextFrameUsesTheFollowingCounter) {
  FrameCipher sender(test_key());
  FrameCipher receiver(test_key());
  Bytes first = sender.seal_frame(bytes("first"));
  Bytes second = sender.seal_frame(bytes("second"));
  first[20] ^= 0x01;
  EXPECT_FALSE(receiver.open_frame(first));
  ASSERT_TRUE(receiver.open_frame(second));
  EXPECT_EQ(second, bytes("second"));

  // Opening the second frame again, now with counter 3, fails.
  Bytes again = FrameCipher(test_key(), 1).seal_frame(bytes("second"));
  EXPECT_FALSE(receiver.open_frame(again));
}

TEST(FrameCipherTest, KeyIsWipedWhenTheCipherIsDropped) {
  alignas(FrameCipher) unsigned char storage[sizeof(FrameCipher)];
  auto* cipher = new (storage) FrameCipher(test_key());
  ASSERT_EQ(std::memcmp(storage, test_key().data(), FrameCipher::key_size), 0);
  cipher->~FrameCipher();
  const unsigned char zeros[FrameCipher::key_size] = {};
  EXPECT_EQ(std::memcmp(storage, zeros, sizeof zeros), 0);
}

TEST(FrameCipherTest, MovedFromCipherHoldsNoKey) {
  FrameCipher a(test_key());
  FrameCipher b(std::move(a));
  FrameCipher receiver(test_key());
  Bytes frame = b.seal_frame(bytes("moved"));
  EXPECT_TRUE(receiver.open_frame(frame));
  Bytes from_empty = a.seal_frame(bytes("moved"));  // NOLINT: moved-from on purpose
  Bytes check = FrameCipher(test_key()).seal_frame(bytes("moved"));
  EXPECT_NE(from_empty, check);
}
