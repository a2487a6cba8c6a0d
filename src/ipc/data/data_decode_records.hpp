// The records of the `Data` decoder: the strict ones (the login, the chat message, the file
// requests) and the lenient ones (the configuration records and the proxy setting), read by
// name through a compile-time name index. The decoder's own header: see data_decode_values.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/data/data_decode_values.hpp"
#include "kvt_common/json/names.hpp"

namespace libtovarind::ipc::decoder {
namespace {

namespace cfg = kvt_common::config;

// ---------------------------------------------------------------------------------------------
// Strict records: an object only; unknown members skipped; every field required and read by
// its kind the moment its name is read; a field named twice rejected before its value is read;
// absent fields reported in declaration order.

using json::NameIndex;

// The field list of a record, in declaration order.
template <class... Names>
constexpr NameIndex<sizeof...(Names)> fields(Names... names) {
  return NameIndex<sizeof...(Names)>{std::array<std::string_view, sizeof...(Names)>{names...}};
}

// The members of a record's object form (the object not yet entered): `field(i)` reads the
// value of the i-th field; unknown members are skipped, a field named twice is rejected before
// its value is read. Gives the set of the fields seen, one bit each.
template <class S, std::size_t N, class F>
std::uint32_t read_record_members(S& s, const NameIndex<N>& names, F& field) {
  static_assert(N <= 32);
  s.enter_object();
  std::uint32_t seen = 0;
  std::string_view key;
  while (s.next_key(key)) {
    const std::size_t i = names.find(key);
    if (i == N) {
      s.skip_unknown();
      continue;
    }
    if (seen & (1u << i)) fail(K::DuplicateField, names[i]);
    seen |= 1u << i;
    field(i);
  }
  return seen;
}

template <class S, std::size_t N, class F>
void read_record(S& s, const NameIndex<N>& names, F&& field) {
  if (s.peek() != Kind::Object) fail(K::InvalidType);
  const std::uint32_t seen = read_record_members(s, names, field);
  for (std::size_t i = 0; i < N; ++i)
    if (!(seen & (1u << i))) fail(K::MissingField, names[i]);
}

inline constexpr auto kLoginFields =
    fields("id", "is_file_transfer", "is_view_camera", "peer_id", "name", "authorized",
           "port_forward", "keyboard", "clipboard", "audio", "file", "file_transfer_enabled",
           "restart", "recording", "block_input", "from_switch");

template <class S>
data::Login read_login(S& s) {
  data::Login l;
  read_record(s, kLoginFields, [&](std::size_t i) {
    switch (i) {
      case 0: l.id = read_i32(s); break;
      case 1: l.is_file_transfer = read_bool(s); break;
      case 2: l.is_view_camera = read_bool(s); break;
      case 3: l.peer_id = read_text(s); break;
      case 4: l.name = read_text(s); break;
      case 5: l.authorized = read_bool(s); break;
      case 6: l.port_forward = read_text(s); break;
      case 7: l.keyboard = read_bool(s); break;
      case 8: l.clipboard = read_bool(s); break;
      case 9: l.audio = read_bool(s); break;
      case 10: l.file = read_bool(s); break;
      case 11: l.file_transfer_enabled = read_bool(s); break;
      case 12: l.restart = read_bool(s); break;
      case 13: l.recording = read_bool(s); break;
      case 14: l.block_input = read_bool(s); break;
      case 15: l.from_switch = read_bool(s); break;
    }
  });
  return l;
}

inline constexpr auto kChatFields = fields("text");
inline constexpr auto kSwitchPermissionFields = fields("name", "enabled");
inline constexpr auto kResolutionFields = fields("minx", "maxx", "miny", "maxy");

// ---------------------------------------------------------------------------------------------
// Lenient records (the configuration records and the proxy setting): an object, or an array of
// the fields by position; a field absent or of the wrong kind takes its default. Each lenient
// reader consumes the whole value whatever it is.

template <class S>
std::string lenient_text(S& s) {
  if (s.peek() == Kind::String) return s.string();
  s.skip();
  return {};
}

template <class S>
bool lenient_bool(S& s) {
  if (s.peek() == Kind::Bool) return s.boolean();
  s.skip();
  return false;
}

template <class S>
std::int32_t lenient_i32(S& s) {
  if (s.peek() != Kind::Number) {
    s.skip();
    return 0;
  }
  const Number n = s.number();
  if (n.type == Number::Type::UInt && n.u <= INT32_MAX) return static_cast<std::int32_t>(n.u);
  if (n.type == Number::Type::Int && n.i >= INT32_MIN) return static_cast<std::int32_t>(n.i);
  return 0;
}

template <class S>
std::optional<Bytes> lenient_bytes(S& s) {
  if (s.peek() != Kind::Array) {
    s.skip();
    return std::nullopt;
  }
  s.enter_array();
  ByteCollector out;
  bool bad = false;
  while (s.more()) {
    if (!bad && s.peek() == Kind::Number) {
      const Number n = s.number();
      if (n.type == Number::Type::UInt && n.u <= 255) {
        out.push(static_cast<std::uint8_t>(n.u));
      } else {
        bad = true;
      }
    } else {
      bad = true;
      s.skip();
    }
  }
  if (bad) return std::nullopt;
  return out.take();
}

template <class S>
std::pair<Bytes, Bytes> lenient_key_pair(S& s) {
  if (s.peek() != Kind::Array) {
    s.skip();
    return {};
  }
  s.enter_array();
  std::pair<Bytes, Bytes> out;
  std::size_t count = 0;
  bool bad = false;
  while (s.more()) {
    if (bad || count >= 2) {
      bad = true;
      s.skip();
      continue;
    }
    auto part = lenient_bytes(s);
    if (!part) {
      bad = true;
      continue;
    }
    (count == 0 ? out.first : out.second) = std::move(*part);
    ++count;
  }
  if (bad || count != 2) return {};
  return out;
}

// A map whose values are all of one kind; one member of another kind empties the map.
template <class V, class S, class F>
std::map<std::string, V> lenient_map(S& s, Kind want, F read) {
  if (s.peek() != Kind::Object) {
    s.skip();
    return {};
  }
  s.enter_object();
  std::map<std::string, V> out;
  bool bad = false;
  std::string_view key;
  while (s.next_key(key)) {
    if (bad || s.peek() != want) {
      bad = true;
      s.skip();
      continue;
    }
    std::string name(key);
    map_put(out, std::move(name), read(s));
  }
  if (bad) return {};
  return out;
}

// The same for text values, into a `TextMap`.
template <class S>
TextMap lenient_text_map(S& s) {
  if (s.peek() != Kind::Object) {
    s.skip();
    return {};
  }
  s.enter_object();
  TextMap::Builder out;
  bool bad = false;
  std::string_view key;
  while (s.next_key(key)) {
    if (bad || s.peek() != Kind::String) {
      bad = true;
      s.skip();
      continue;
    }
    out.put(key, s.string_view());
  }
  if (bad) return {};
  return out.finish();
}

template <class S, std::size_t N, class F>
void read_lenient_record(S& s, const NameIndex<N>& names, F&& field) {
  const Kind kind = s.peek();
  if (kind == Kind::Object) {
    read_record_members(s, names, field);
  } else if (kind == Kind::Array) {
    s.enter_array();
    std::size_t i = 0;
    while (s.more()) {
      if (i == N) fail(K::InvalidLength);
      field(i++);
    }
  } else {
    fail(K::InvalidType);
  }
}

inline constexpr auto kSocksFields = fields("proxy", "username", "password");

template <class S>
Socks5Server read_socks5_server(S& s) {
  Socks5Server out;
  read_lenient_record(s, kSocksFields, [&](std::size_t i) {
    switch (i) {
      case 0: out.proxy = lenient_text(s); break;
      case 1: out.username = lenient_text(s); break;
      case 2: out.password = lenient_text(s); break;
    }
  });
  return out;
}

// Null gives none; an object or an array is the setting; anything else rejects the message.
template <class S>
std::optional<Socks5Server> read_optional_socks(S& s) {
  return read_optional(s, [](auto& src) { return read_socks5_server(src); });
}

inline constexpr auto kConfigFields = fields("id", "enc_id", "password", "salt", "key_pair",
                                            "key_confirmed", "keys_confirmed");
inline constexpr auto kConfig2Fields = fields("rendezvous_server", "nat_type", "serial",
                                             "unlock_pin", "trusted_devices", "socks", "options");

template <class S>
cfg::Config read_config(S& s) {
  cfg::Config c;
  read_lenient_record(s, kConfigFields, [&](std::size_t i) {
    switch (i) {
      case 0: c.id = lenient_text(s); break;
      case 1: c.enc_id = lenient_text(s); break;
      case 2: c.password = lenient_text(s); break;
      case 3: c.salt = lenient_text(s); break;
      case 4: c.key_pair = lenient_key_pair(s); break;
      case 5: c.key_confirmed = lenient_bool(s); break;
      case 6:
        c.keys_confirmed = lenient_map<bool>(s, Kind::Bool, [](auto& src) {
          return src.boolean();
        });
        break;
    }
  });
  return c;
}

template <class S>
cfg::Config2 read_config2(S& s) {
  cfg::Config2 c;
  read_lenient_record(s, kConfig2Fields, [&](std::size_t i) {
    switch (i) {
      case 0: c.rendezvous_server = lenient_text(s); break;
      case 1: c.nat_type = lenient_i32(s); break;
      case 2: c.serial = lenient_i32(s); break;
      case 3: c.unlock_pin = lenient_text(s); break;
      case 4: c.trusted_devices = lenient_text(s); break;
      case 5: c.socks = read_optional_socks(s); break;  // strict: no fallback
      case 6:
        c.options = lenient_text_map(s);
        break;
    }
  });
  return c;
}

template <class S>
ConfigPair read_config_pair(S& s) {
  return read_pair(
      s, [](auto& src) { return read_config(src); }, [](auto& src) { return read_config2(src); });
}

}  // namespace
}  // namespace libtovarind::ipc::decoder
