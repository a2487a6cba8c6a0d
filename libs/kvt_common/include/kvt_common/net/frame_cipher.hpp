// The optional encryption of the frames of one stream to a rendezvous server: each frame payload
// is sealed with the secret box (XSalsa20-Poly1305, combined form: tag, then ciphertext) under a
// 32-byte key, with a per-direction frame counter as the nonce. The framing stays in the clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common {

class FrameCipher {
 public:
  static constexpr std::size_t key_size = 32;
  static constexpr std::size_t nonce_size = 24;
  static constexpr std::size_t tag_size = 16;
  using Key = std::array<std::uint8_t, key_size>;
  using Nonce = std::array<std::uint8_t, nonce_size>;

  // The counters hold the values of the frames already sealed and opened in each direction.
  explicit FrameCipher(const Key& key, std::uint64_t send_seq = 0, std::uint64_t recv_seq = 0);
  FrameCipher(FrameCipher&& other) noexcept;
  FrameCipher& operator=(FrameCipher&& other) noexcept;
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;
  // Wipes the key.
  ~FrameCipher();

  // Steps `send_seq` and returns the sealed payload, 16 bytes longer than `plaintext`.
  std::vector<std::uint8_t> seal_frame(bytes_codec::ByteView plaintext);

  // Opens one received payload in place. Payloads of 0 or 1 byte pass unchanged and leave
  // `recv_seq` alone; any other steps `recv_seq` first, and one that does not open fails with
  // "decryption error" (kind Other), leaving `frame` as it was.
  Result<void> open_frame(std::vector<std::uint8_t>& frame);

  std::uint64_t send_seq() const noexcept { return send_seq_; }
  std::uint64_t recv_seq() const noexcept { return recv_seq_; }

  // The nonce of the frame whose counter value (after its increment) is `seq`: the counter as
  // 8 little-endian bytes, then 16 zero bytes.
  static Nonce nonce_for(std::uint64_t seq) noexcept;

 private:
  Key key_;
  std::uint64_t send_seq_ = 0;
  std::uint64_t recv_seq_ = 0;
};

}  // namespace kvt_common
