#include "kvt_common/config/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/platform/machine_uuid.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::password_security {

KVT_LOG_TARGET("kvt_common::password_security");

namespace {

constexpr std::string_view version_prefix = "00";

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) kvt_common::fatal("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

// Key material: the machine UUID text, or on a machine without one the device's public key,
// cut or padded with zero bytes to the key size.
void fill_key(std::array<unsigned char, crypto_secretbox_KEYBYTES>& key) {
  key.fill(0);
  if (auto uuid = platform::machine_uuid()) {
    std::copy_n(uuid->begin(), std::min(uuid->size(), key.size()), key.begin());
    return;
  }
  const config::Bytes public_key = config::get_key_pair().second;
  std::copy_n(public_key.begin(), std::min(public_key.size(), key.size()), key.begin());
}

std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> bin(text.size() / 4 * 3 + 3);
  std::size_t bin_len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  bin.resize(bin_len);
  return bin;
}

}  // namespace

kvt_common::Result<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> bytes,
                                                              bool encrypt) {
  ensure_sodium();
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key;
  fill_key(key);
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
  std::vector<std::uint8_t> out;
  bool ok = true;
  if (encrypt) {
    out.resize(bytes.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(out.data(), bytes.data(), bytes.size(), nonce.data(), key.data());
  } else if (bytes.size() < crypto_secretbox_MACBYTES) {
    ok = false;
  } else {
    out.resize(bytes.size() - crypto_secretbox_MACBYTES);
    ok = crypto_secretbox_open_easy(out.data(), bytes.data(), bytes.size(), nonce.data(),
                                    key.data()) == 0;
  }
  sodium_memzero(key.data(), key.size());
  if (!ok) return kvt_common::Error::invalid_data("secret box did not open");
  return out;
}

std::optional<std::string> encrypt_to_base64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  auto sealed = symmetric_crypt(bytes, true);
  if (!sealed) return std::nullopt;
  std::string text(sodium_base64_ENCODED_LEN(sealed->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed->data(), sealed->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

Decrypted decrypt_or_original(std::string_view value) {
  if (value.size() > version_prefix.size() && value.substr(0, 2) == version_prefix) {
    if (auto box = base64_decode(value.substr(2))) {
      if (auto plain = symmetric_crypt(*box, false)) {
        std::string_view bytes(reinterpret_cast<const char*>(plain->data()), plain->size());
        return {utf8::lossy(bytes), true, false};
      }
    }
  }
  return {std::string(value), false, !value.empty()};
}

std::string encrypt_or_original(std::string_view value, std::size_t max_len) {
  if (decrypt_or_original(value).decrypted) {
    KVT_ERROR("Duplicate encryption!");
    return std::string(value);
  }
  if (scalar_count(value) > max_len) return {};
  auto b64 = encrypt_to_base64(std::span(reinterpret_cast<const std::uint8_t*>(value.data()),
                                         value.size()));
  if (!b64) return std::string(value);
  return std::string(version_prefix) + *b64;
}

}  // namespace kvt_common::password_security
