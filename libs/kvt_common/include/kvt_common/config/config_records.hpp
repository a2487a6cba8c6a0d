// The configuration records that the store keeps and the IPC carries. Plain values: the store
// owns their files and process-wide instances.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvt_common/text_map.hpp"

namespace kvt_common::config {

using Bytes = std::vector<std::uint8_t>;

// The proxy setting; every field empty when not set.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory, encrypted in the file
  bool operator==(const Socks5Server&) const = default;
};

// The main configuration record, fields in file order.
struct Config {
  std::string id;        // plain device id; never written to the file
  std::string enc_id;    // the encrypted id as last read or set
  std::string password;  // plain in memory, encrypted in the file
  std::string salt;
  std::pair<Bytes, Bytes> key_pair;  // (secret key, public key); both empty when none
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;
  bool operator==(const Config&) const = default;
};

// The NAT type as measured by the probe and stored in `Config2::nat_type`.
enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// The secondary configuration record, fields in file order.
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;  // raw stored value; `get_serial` raises it to at least 3
  std::string unlock_pin;       // plain in memory, encrypted in the file
  std::string trusted_devices;  // the encrypted text, in memory too
  std::optional<Socks5Server> socks;
  TextMap options;
  bool operator==(const Config2&) const = default;
};

}  // namespace kvt_common::config
