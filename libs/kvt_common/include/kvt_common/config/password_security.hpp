// Encryption of the secrets the configuration files hold (passwords, the device id, the unlock
// PIN, the proxy password, the trusted-device list).
//
// A stored secret is "00" (the format version) followed by the padded standard base64 of an
// XSalsa20-Poly1305 secret box (tag first) under a key taken from the machine itself, with an
// all-zero nonce: the same text always gives the same value on one machine, and values open only
// on the machine that wrote them. The format is fixed; earlier values must keep opening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/result.hpp"

namespace kvt_common::password_security {

struct Decrypted {
  std::string value;  // the plain text when it opened, else the input unchanged
  bool decrypted = false;
  // A non-empty value that did not open: the file held it in plain text, so write it again.
  bool should_store = false;
  bool operator==(const Decrypted&) const = default;
};

// The encrypted value of `value`; `value` itself when it is empty or already an encrypted value
// of this machine (logged as a duplicate encryption); "" when it has more than `max_len`
// characters (Unicode scalar values).
std::string encrypt_or_original(std::string_view value, std::size_t max_len);

// Opens a stored value; anything that does not open passes through as a plain value. Never logs.
Decrypted decrypt_or_original(std::string_view value);

// The base64 text of the sealed bytes; none for empty input.
std::optional<std::string> encrypt_to_base64(std::span<const std::uint8_t> bytes);

// Seals (tag + ciphertext) or opens one secret box with the machine key.
kvt_common::Result<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> bytes,
                                                              bool encrypt);

}  // namespace kvt_common::password_security
