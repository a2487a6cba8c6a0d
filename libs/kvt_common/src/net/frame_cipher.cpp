#include "kvt_common/net/frame_cipher.hpp"

#include <sodium.h>

#include <utility>

namespace kvt_common {

static_assert(FrameCipher::key_size == crypto_secretbox_KEYBYTES);
static_assert(FrameCipher::nonce_size == crypto_secretbox_NONCEBYTES);
static_assert(FrameCipher::tag_size == crypto_secretbox_MACBYTES);

FrameCipher::FrameCipher(const Key& key, std::uint64_t send_seq, std::uint64_t recv_seq)
    : key_(key), send_seq_(send_seq), recv_seq_(recv_seq) {
  // Picks the fastest implementations; safe to call any number of times from any thread.
  if (::sodium_init() < 0) fatal("libsodium could not be initialised");
}

FrameCipher::FrameCipher(FrameCipher&& other) noexcept
    : key_(other.key_), send_seq_(other.send_seq_), recv_seq_(other.recv_seq_) {
  ::sodium_memzero(other.key_.data(), other.key_.size());
}

FrameCipher& FrameCipher::operator=(FrameCipher&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    send_seq_ = other.send_seq_;
    recv_seq_ = other.recv_seq_;
    ::sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

FrameCipher::~FrameCipher() { ::sodium_memzero(key_.data(), key_.size()); }

FrameCipher::Nonce FrameCipher::nonce_for(std::uint64_t seq) noexcept {
  Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

std::vector<std::uint8_t> FrameCipher::seal_frame(bytes_codec::ByteView plaintext) {
  ++send_seq_;
  const Nonce nonce = nonce_for(send_seq_);
  std::vector<std::uint8_t> sealed(plaintext.size() + tag_size);
  ::crypto_secretbox_easy(sealed.data(), plaintext.data(), plaintext.size(), nonce.data(),
                          key_.data());
  return sealed;
}

Result<void> FrameCipher::open_frame(std::vector<std::uint8_t>& frame) {
  if (frame.size() < 2) return {};
  ++recv_seq_;
  const Nonce nonce = nonce_for(recv_seq_);
  if (frame.size() < tag_size) return Error::other("decryption error");
  // In place: the tag is checked before anything is written, so a frame that does not open
  // keeps its bytes; the plaintext lands at the front.
  if (::crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                   key_.data()) != 0)
    return Error::other("decryption error");
  frame.resize(frame.size() - tag_size);
  return {};
}

}  // namespace kvt_common
