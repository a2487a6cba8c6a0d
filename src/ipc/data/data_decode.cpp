// The reader of the JSON form of `Data`.
//
// Every payload reader is a template over its source: `TextSource` reads straight from the
// frame (a payload after its tag), `HeldSource` reads again the text of a payload that came
// before its tag, once the tag is known. Only that text's place is kept while the tag is
// unknown (it is checked well-formed as it is passed over), so a buffered payload costs no
// memory beyond the frame. Writing each rule once, for one kind of reader, is what keeps the
// two roads accepting the same values; the few forms that only buffered payloads accept are
// behind `S::buffered`.
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "ipc/data/data_json.hpp"
#include "kvt_common/json/names.hpp"
#include "kvt_common/json/reader.hpp"
#include "kvt_common/utf8.hpp"

namespace libtovarind::ipc {

namespace json = kvt_common::json;

namespace {

using json::fail;
using json::Kind;
using json::Number;
using json::TextSource;
using K = DecodeErrorKind;
namespace cfg = kvt_common::config;

// A payload that came before its tag: its text, read at the nesting it had in the frame by
// the direct road's readers, plus the forms only this road accepts.
class HeldSource : public TextSource {
 public:
  static constexpr bool buffered = true;
  using TextSource::TextSource;
};

// ---------------------------------------------------------------------------------------------
// Values.

template <class S>
std::string read_text(S& s) {
  if (s.peek() != Kind::String) fail(K::InvalidType);
  return s.string();
}

template <class S>
bool read_bool(S& s) {
  if (s.peek() != Kind::Bool) fail(K::InvalidType);
  return s.boolean();
}

template <class S>
void read_null(S& s) {
  if (s.peek() != Kind::Null) fail(K::InvalidType);
  s.null();
}

template <class T, class S>
T read_signed(S& s) {
  if (s.peek() != Kind::Number) fail(K::InvalidType);
  const Number n = s.number();
  switch (n.type) {
    case Number::Type::UInt:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(K::InvalidValue);
      return static_cast<T>(n.u);
    case Number::Type::Int:
      if (n.i < std::numeric_limits<T>::min()) fail(K::InvalidValue);
      return static_cast<T>(n.i);
    case Number::Type::Float: break;
  }
  fail(K::InvalidType);
}

template <class T, class S>
T read_unsigned(S& s) {
  if (s.peek() != Kind::Number) fail(K::InvalidType);
  const Number n = s.number();
  switch (n.type) {
    case Number::Type::UInt:
      if (n.u > std::numeric_limits<T>::max()) fail(K::InvalidValue);
      return static_cast<T>(n.u);
    case Number::Type::Int: fail(K::InvalidValue);
    case Number::Type::Float: break;
  }
  fail(K::InvalidType);
}

template <class S>
std::int32_t read_i32(S& s) {
  return read_signed<std::int32_t>(s);
}
template <class S>
std::int64_t read_i64(S& s) {
  return read_signed<std::int64_t>(s);
}
template <class S>
std::uint32_t read_u32(S& s) {
  return read_unsigned<std::uint32_t>(s);
}
template <class S>
std::uint64_t read_u64(S& s) {
  return read_unsigned<std::uint64_t>(s);
}

// Collects bytes in runs on the stack, so that an array of up to a run's length costs one
// allocation instead of one per doubling.
class ByteCollector {
 public:
  void push(std::uint8_t b) {
    if (n_ == sizeof run_) flush();
    run_[n_++] = b;
  }
  Bytes take() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    out_.insert(out_.end(), run_, run_ + n_);
    n_ = 0;
  }
  Bytes out_;
  std::uint8_t run_[256];
  std::size_t n_ = 0;
};

template <class S>
Bytes read_bytes(S& s) {
  if (s.peek() != Kind::Array) fail(K::InvalidType);
  s.enter_array();
  ByteCollector out;
  while (s.more()) out.push(read_unsigned<std::uint8_t>(s));
  return out.take();
}

// A byte array, or a string standing for its UTF-8 bytes.
template <class S>
Bytes read_byte_string(S& s) {
  if (s.peek() == Kind::String) {
    const std::string_view text = s.string_view();
    return Bytes(text.begin(), text.end());
  }
  return read_bytes(s);
}

template <class S>
char32_t read_char(S& s) {
  if (s.peek() != Kind::String) fail(K::InvalidType);
  const std::string_view text = s.string_view();
  if (json::utf8_length(text) != 1) fail(K::InvalidValue);
  return json::utf8_first(text);
}

template <class S, class F>
auto read_optional(S& s, F read) -> std::optional<decltype(read(s))> {
  if (s.peek() == Kind::Null) {
    s.null();
    return std::nullopt;
  }
  return read(s);
}

// Pairs and triples: an array of exactly that many elements.
template <class S>
void tuple_begin(S& s) {
  if (s.peek() != Kind::Array) fail(K::InvalidType);
  s.enter_array();
}
template <class S>
void tuple_next(S& s) {
  if (!s.more()) fail(K::InvalidLength);
}
template <class S>
void tuple_end(S& s) {
  if (s.more()) fail(K::InvalidLength);
}

template <class S, class FA, class FB>
auto read_pair(S& s, FA a, FB b) -> std::pair<decltype(a(s)), decltype(b(s))> {
  tuple_begin(s);
  tuple_next(s);
  auto first = a(s);
  tuple_next(s);
  auto second = b(s);
  tuple_end(s);
  return {std::move(first), std::move(second)};
}

// Puts an entry read from an object; a repeated key keeps its last value. Writers send their
// maps in key order, so the entry usually goes after the last one: one comparison, no search.
template <class V>
void map_put(std::map<std::string, V>& m, std::string&& key, V&& value) {
  if (m.empty() || m.rbegin()->first < key) {
    m.emplace_hint(m.end(), std::move(key), std::move(value));
  } else {
    m.insert_or_assign(std::move(key), std::move(value));
  }
}

// Names and values go straight from the frame into the map's one buffer. The name's view stays
// valid while the value is read: names and values are decoded into separate buffers.
template <class S>
TextMap read_text_map(S& s) {
  if (s.peek() != Kind::Object) fail(K::InvalidType);
  s.enter_object();
  TextMap out;
  std::string_view key;
  while (s.next_key(key)) {
    if (s.peek() != Kind::String) fail(K::InvalidType);
    out.insert_or_assign(key, s.string_view());
  }
  return out;
}

constexpr auto as_text = [](auto& s) { return read_text(s); };
constexpr auto as_bool = [](auto& s) { return read_bool(s); };
constexpr auto as_i64 = [](auto& s) { return read_i64(s); };
constexpr auto as_bytes = [](auto& s) { return read_bytes(s); };
constexpr auto as_optional_text = [](auto& s) { return read_optional(s, as_text); };

// ---------------------------------------------------------------------------------------------
// Strict records: an object only; unknown members skipped; every field required and read by
// its kind the moment its name is read; a field named twice rejected before its value is read;
// absent fields reported in declaration order.

using json::NameIndex;

template <class S, std::size_t N, class F>
void read_record(S& s, const NameIndex<N>& names, F&& field) {
  static_assert(N <= 32);
  if (s.peek() != Kind::Object) fail(K::InvalidType);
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
  for (std::size_t i = 0; i < N; ++i)
    if (!(seen & (1u << i))) fail(K::MissingField, names[i]);
}

constexpr NameIndex<16> kLoginFields{std::array<std::string_view, 16>{
    "id", "is_file_transfer", "is_view_camera", "peer_id", "name", "authorized", "port_forward",
    "keyboard", "clipboard", "audio", "file", "file_transfer_enabled", "restart", "recording",
    "block_input", "from_switch"}};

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

constexpr NameIndex<1> kChatFields{std::array<std::string_view, 1>{"text"}};
constexpr NameIndex<2> kSwitchPermissionFields{std::array<std::string_view, 2>{"name", "enabled"}};
constexpr NameIndex<4> kResolutionFields{
    std::array<std::string_view, 4>{"minx", "maxx", "miny", "maxy"}};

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
  TextMap out;
  bool bad = false;
  std::string_view key;
  while (s.next_key(key)) {
    if (bad || s.peek() != Kind::String) {
      bad = true;
      s.skip();
      continue;
    }
    out.insert_or_assign(key, s.string_view());
  }
  if (bad) return {};
  return out;
}

template <class S, std::size_t N, class F>
void read_lenient_record(S& s, const NameIndex<N>& names, F&& field) {
  const Kind kind = s.peek();
  if (kind == Kind::Object) {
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

constexpr NameIndex<3> kSocksFields{
    std::array<std::string_view, 3>{"proxy", "username", "password"}};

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

constexpr NameIndex<7> kConfigFields{std::array<std::string_view, 7>{
    "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"}};
constexpr NameIndex<7> kConfig2Fields{std::array<std::string_view, 7>{
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks",
    "options"}};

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

// ---------------------------------------------------------------------------------------------
// Key and button vocabulary.

// Null, or on the buffered road also an empty object: the content of a variant without one.
template <class S>
void read_no_content(S& s) {
  const Kind kind = s.peek();
  if (kind == Kind::Null) {
    s.null();
    return;
  }
  if constexpr (S::buffered) {
    if (kind == Kind::Object) {
      s.enter_object();
      std::string_view key;
      if (!s.next_key(key)) return;
    }
  }
  fail(K::InvalidType);
}

template <class S>
KeyboardKey read_keyboard_key(S& s) {
  using keymote::Key;
  const Kind kind = s.peek();
  if (kind == Kind::String) {
    const auto key = keymote::key_from_name(s.string_view());
    if (!key) fail(K::UnknownVariant);
    if (*key == Key::Layout || *key == Key::Raw) fail(K::InvalidType);
    return KeyboardKey::plain(*key);
  }
  if (kind != Kind::Object) fail(K::InvalidType);
  s.enter_object();
  std::string_view name;
  if (!s.next_key(name)) fail(K::InvalidValue);
  const auto key = keymote::key_from_name(name);
  if (!key) fail(K::UnknownVariant);
  KeyboardKey out;
  if (*key == Key::Layout) {
    out = KeyboardKey::layout(read_char(s));
  } else if (*key == Key::Raw) {
    out = KeyboardKey::raw(read_unsigned<std::uint16_t>(s));
  } else {
    read_no_content(s);
    out = KeyboardKey::plain(*key);
  }
  if (s.next_key(name)) fail(K::InvalidValue);
  return out;
}

template <class S>
MouseButton read_mouse_button(S& s) {
  const Kind kind = s.peek();
  if (kind == Kind::String) {
    const auto button = keymote::mouse_button_from_name(s.string_view());
    if (!button) fail(K::UnknownVariant);
    return *button;
  }
  if (kind != Kind::Object) fail(K::InvalidType);
  s.enter_object();
  std::string_view name;
  if (!s.next_key(name)) fail(K::InvalidValue);
  const auto button = keymote::mouse_button_from_name(name);
  if (!button) fail(K::UnknownVariant);
  read_no_content(s);
  if (s.next_key(name)) fail(K::InvalidValue);
  return *button;
}

// ---------------------------------------------------------------------------------------------
// Adjacently tagged enumerations: `Data` itself, `FS` and the nested enumerations.

// What an object form with "t" and no "c" gives.
enum class Absent : std::uint8_t { Unit, None, Required };

template <std::size_t N>
std::size_t match_name(const NameIndex<N>& names, std::string_view name) {
  const std::size_t i = names.find(name);
  if (i == N) fail(K::UnknownVariant);
  return i;
}

template <class V, std::size_t... I>
V make_default(std::size_t index, std::index_sequence<I...>) {
  using Make = V (*)();
  static constexpr Make make[] = {+[]() -> V { return V(std::in_place_index<I>); }...};
  return make[index]();
}

// The variant at `index` with its default payload: a unit variant, or none for an optional.
template <class V>
V make_default(std::size_t index) {
  return make_default<V>(index,
                         std::make_index_sequence<std::variant_size_v<typename V::variant>>{});
}

// The tag under "t": a name, or a one-member object {"Name":null} ({"Name":{}} as well on the
// buffered road). A number never names a variant here.
template <class T, class S>
std::size_t read_tag(S& s) {
  const Kind kind = s.peek();
  if (kind == Kind::String) return match_name(T::names, s.string_view());
  if (kind != Kind::Object) fail(K::InvalidType);
  s.enter_object();
  std::string_view name;
  if (!s.next_key(name)) fail(K::InvalidValue);
  const std::size_t index = match_name(T::names, name);
  read_no_content(s);
  if (s.next_key(name)) fail(K::InvalidValue);
  return index;
}

// The first element of the array form: a name, or on the buffered road also the index.
template <class T, class S>
std::size_t read_array_tag(S& s) {
  const Kind kind = s.peek();
  if (kind == Kind::String) return match_name(T::names, s.string_view());
  if constexpr (S::buffered) {
    if (kind == Kind::Number) {
      const Number n = s.number();
      if (n.type != Number::Type::UInt) fail(K::InvalidType);
      if (n.u >= T::names.size()) fail(K::InvalidValue);
      return static_cast<std::size_t>(n.u);
    }
  }
  fail(K::InvalidType);
}

// Reads an adjacently tagged value into `result` (which must be empty).
template <class T, class S>
void read_enum_into(S& s, std::optional<typename T::Type>& result) {
  const Kind kind = s.peek();
  if (kind == Kind::Array) {
    s.enter_array();
    if (!s.more()) fail(K::InvalidLength);
    const std::size_t index = read_array_tag<T>(s);
    if (!s.more()) fail(K::InvalidLength);
    result.emplace(T::content(index, s));
    if (s.more()) fail(T::third_element);
    return;
  }
  if (kind != Kind::Object) fail(K::InvalidType);
  s.enter_object();
  std::optional<std::size_t> tag;
  bool have_payload = false;
  std::optional<std::string_view> held;  // the text of a payload before its tag
  int held_depth = 0;
  std::string_view key;
  while (s.next_key(key)) {
    if (key.size() == 1 && key[0] == 't') {
      if (tag) fail(K::DuplicateField, "t");
      tag = read_tag<T>(s);
      if (held) {
        HeldSource source(*held, held_depth);
        result.emplace(T::content(*tag, source));
      }
    } else if (key.size() == 1 && key[0] == 'c') {
      if (have_payload) fail(K::DuplicateField, "c");
      have_payload = true;
      if (tag) {
        result.emplace(T::content(*tag, s));
      } else {
        held_depth = s.depth();
        held = s.skip_unknown_text();
      }
    } else {
      s.skip_unknown();
    }
  }
  if (!tag) fail(K::MissingField, "t");
  if (result) return;
  if (T::absent[*tag] == Absent::Required) fail(K::MissingField, "c");
  result.emplace(T::make_absent(*tag));
}

template <class T, class S>
typename T::Type read_enum(S& s) {
  std::optional<typename T::Type> result;
  read_enum_into<T>(s, result);
  return std::move(*result);
}

template <class V>
struct VariantTraits {
  using Type = V;
  static constexpr DecodeErrorKind third_element = K::InvalidLength;
  static V make_absent(std::size_t index) { return make_default<V>(index); }
};

struct PrivacyModeStateTraits {
  using Type = PrivacyModeState;
  static constexpr DecodeErrorKind third_element = K::InvalidLength;
  static constexpr NameIndex<3> names{privacy_mode_state_names};
  static constexpr std::array<Absent, 3> absent = {Absent::Unit, Absent::Unit, Absent::Unit};
  static Type make_absent(std::size_t index) { return static_cast<PrivacyModeState>(index); }
  template <class S>
  static Type content(std::size_t index, S& s) {
    read_null(s);
    return static_cast<PrivacyModeState>(index);
  }
};

struct KeyboardTraits : VariantTraits<DataKeyboard> {
  static constexpr NameIndex<5> names{keyboard_variant_names};
  static constexpr std::array<Absent, 5> absent = {Absent::Required, Absent::Required,
                                                   Absent::Required, Absent::Required,
                                                   Absent::Required};
  template <class S>
  static Type content(std::size_t index, S& s) {
    switch (index) {
      case 0: return keyboard::Sequence{read_text(s)};
      case 1: return keyboard::KeyDown{read_keyboard_key(s)};
      case 2: return keyboard::KeyUp{read_keyboard_key(s)};
      case 3: return keyboard::KeyClick{read_keyboard_key(s)};
      default: return keyboard::GetKeyState{read_keyboard_key(s)};
    }
  }
};

struct KeyboardResponseTraits : VariantTraits<DataKeyboardResponse> {
  static constexpr NameIndex<1> names{keyboard_response_variant_names};
  static constexpr std::array<Absent, 1> absent = {Absent::Required};
  template <class S>
  static Type content(std::size_t, S& s) {
    return keyboard_response::GetKeyState{read_bool(s)};
  }
};

struct MouseTraits : VariantTraits<DataMouse> {
  static constexpr NameIndex<8> names{mouse_variant_names};
  static constexpr std::array<Absent, 8> absent = {
      Absent::Required, Absent::Required, Absent::Required, Absent::Required,
      Absent::Required, Absent::Required, Absent::Required, Absent::Unit};
  template <class S>
  static Type content(std::size_t index, S& s) {
    switch (index) {
      case 0:
      case 1: {
        const auto [x, y] = read_pair(
            s, [](auto& src) { return read_i32(src); }, [](auto& src) { return read_i32(src); });
        if (index == 0) return mouse::MoveTo{x, y};
        return mouse::MoveRelative{x, y};
      }
      case 2: return mouse::Down{read_mouse_button(s)};
      case 3: return mouse::Up{read_mouse_button(s)};
      case 4: return mouse::Click{read_mouse_button(s)};
      case 5: return mouse::ScrollX{read_i32(s)};
      case 6: return mouse::ScrollY{read_i32(s)};
      default: read_null(s); return mouse::Refresh{};
    }
  }
};

struct ControlTraits : VariantTraits<DataControl> {
  static constexpr NameIndex<1> names{control_variant_names};
  static constexpr std::array<Absent, 1> absent = {Absent::Required};
  template <class S>
  static Type content(std::size_t, S& s) {
    control::Resolution r;
    read_record(s, kResolutionFields, [&](std::size_t i) {
      const std::int32_t v = read_i32(s);
      switch (i) {
        case 0: r.minx = v; break;
        case 1: r.maxx = v; break;
        case 2: r.miny = v; break;
        case 3: r.maxy = v; break;
      }
    });
    return r;
  }
};

struct PortableServiceTraits : VariantTraits<DataPortableService> {
  static constexpr NameIndex<9> names{portable_service_variant_names};
  static constexpr std::array<Absent, 9> absent = {
      Absent::Unit,     Absent::Unit, Absent::None, Absent::Required, Absent::Required,
      Absent::Required, Absent::Unit, Absent::Unit, Absent::Required};
  template <class S>
  static Type content(std::size_t index, S& s) {
    namespace ps = portable_service;
    switch (index) {
      case 2: return ps::ConnCount{read_optional(s, [](auto& src) { return read_u64(src); })};
      case 3:
      case 4: {
        auto [b, n] = read_pair(s, as_bytes, [](auto& src) { return read_i32(src); });
        if (index == 3) return ps::Mouse{std::move(b), n};
        return ps::Pointer{std::move(b), n};
      }
      case 5: return ps::Key{read_bytes(s)};
      case 8: return ps::CmShowElevation{read_bool(s)};
      default: read_null(s); return make_default<Type>(index);
    }
  }
};

template <class... Names>
constexpr NameIndex<sizeof...(Names)> fields(Names... names) {
  return NameIndex<sizeof...(Names)>{std::array<std::string_view, sizeof...(Names)>{names...}};
}

constexpr auto kDirFields = fields("dir", "include_hidden");
constexpr auto kRemoveDirFields = fields("path", "id", "recursive");
constexpr auto kRemoveFileFields = fields("path", "id", "file_num");
constexpr auto kCreateDirFields = fields("path", "id");
constexpr auto kNewWriteFields = fields("path", "id", "file_num", "files", "overwrite_detection",
                                        "total_size", "conn_id");
constexpr auto kCancelWriteFields = fields("id");
constexpr auto kWriteBlockFields = fields("id", "file_num", "data", "compressed");
constexpr auto kWriteDoneFields = fields("id", "file_num");
constexpr auto kWriteErrorFields = fields("id", "file_num", "err");
constexpr auto kWriteOffsetFields = fields("id", "file_num", "offset_blk");
constexpr auto kCheckDigestFields =
    fields("id", "file_num", "file_size", "last_modified", "is_upload");
constexpr auto kRenameFields = fields("id", "path", "new_name");

template <class S>
std::vector<fs::FileEntry> read_file_list(S& s) {
  if (s.peek() != Kind::Array) fail(K::InvalidType);
  s.enter_array();
  std::vector<fs::FileEntry> out;
  while (s.more()) {
    auto [name, size] = read_pair(s, as_text, [](auto& src) { return read_u64(src); });
    out.push_back({std::move(name), size});
  }
  return out;
}

struct FsTraits : VariantTraits<FS> {
  static constexpr NameIndex<13> names{fs_variant_names};
  static constexpr std::array<Absent, 13> absent = [] {
    std::array<Absent, 13> a{};
    a.fill(Absent::Required);
    return a;
  }();

  template <class S>
  static Type content(std::size_t index, S& s) {
    switch (index) {
      case 0:
      case 1: {
        std::string dir;
        bool hidden = false;
        read_record(s, kDirFields, [&](std::size_t i) {
          if (i == 0) dir = read_text(s);
          else hidden = read_bool(s);
        });
        if (index == 0) return fs::ReadEmptyDirs{std::move(dir), hidden};
        return fs::ReadDir{std::move(dir), hidden};
      }
      case 2: {
        fs::RemoveDir v;
        read_record(s, kRemoveDirFields, [&](std::size_t i) {
          if (i == 0) v.path = read_text(s);
          else if (i == 1) v.id = read_i32(s);
          else v.recursive = read_bool(s);
        });
        return v;
      }
      case 3: {
        fs::RemoveFile v;
        read_record(s, kRemoveFileFields, [&](std::size_t i) {
          if (i == 0) v.path = read_text(s);
          else if (i == 1) v.id = read_i32(s);
          else v.file_num = read_i32(s);
        });
        return v;
      }
      case 4: {
        fs::CreateDir v;
        read_record(s, kCreateDirFields, [&](std::size_t i) {
          if (i == 0) v.path = read_text(s);
          else v.id = read_i32(s);
        });
        return v;
      }
      case 5: {
        fs::NewWrite v;
        read_record(s, kNewWriteFields, [&](std::size_t i) {
          switch (i) {
            case 0: v.path = read_text(s); break;
            case 1: v.id = read_i32(s); break;
            case 2: v.file_num = read_i32(s); break;
            case 3: v.files = read_file_list(s); break;
            case 4: v.overwrite_detection = read_bool(s); break;
            case 5: v.total_size = read_u64(s); break;
            case 6: v.conn_id = read_i32(s); break;
          }
        });
        return v;
      }
      case 6: {
        fs::CancelWrite v;
        read_record(s, kCancelWriteFields, [&](std::size_t) { v.id = read_i32(s); });
        return v;
      }
      case 7: {
        fs::WriteBlock v;
        read_record(s, kWriteBlockFields, [&](std::size_t i) {
          switch (i) {
            case 0: v.id = read_i32(s); break;
            case 1: v.file_num = read_i32(s); break;
            case 2: v.data = read_byte_string(s); break;
            case 3: v.compressed = read_bool(s); break;
          }
        });
        return v;
      }
      case 8: {
        fs::WriteDone v;
        read_record(s, kWriteDoneFields, [&](std::size_t i) {
          (i == 0 ? v.id : v.file_num) = read_i32(s);
        });
        return v;
      }
      case 9: {
        fs::WriteError v;
        read_record(s, kWriteErrorFields, [&](std::size_t i) {
          if (i == 0) v.id = read_i32(s);
          else if (i == 1) v.file_num = read_i32(s);
          else v.err = read_text(s);
        });
        return v;
      }
      case 10: {
        fs::WriteOffset v;
        read_record(s, kWriteOffsetFields, [&](std::size_t i) {
          if (i == 0) v.id = read_i32(s);
          else if (i == 1) v.file_num = read_i32(s);
          else v.offset_blk = read_u32(s);
        });
        return v;
      }
      case 11: {
        fs::CheckDigest v;
        read_record(s, kCheckDigestFields, [&](std::size_t i) {
          switch (i) {
            case 0: v.id = read_i32(s); break;
            case 1: v.file_num = read_i32(s); break;
            case 2: v.file_size = read_u64(s); break;
            case 3: v.last_modified = read_u64(s); break;
            case 4: v.is_upload = read_bool(s); break;
          }
        });
        return v;
      }
      default: {
        fs::Rename v;
        read_record(s, kRenameFields, [&](std::size_t i) {
          if (i == 0) v.id = read_i32(s);
          else if (i == 1) v.path = read_text(s);
          else v.new_name = read_text(s);
        });
        return v;
      }
    }
  }
};

struct DataTraits : VariantTraits<Data> {
  // ["Close",null,x]: a third element is a syntax error at the message level.
  static constexpr DecodeErrorKind third_element = K::Syntax;
  static constexpr NameIndex<data_variant_count> names{data_variant_names};
  static constexpr std::array<Absent, data_variant_count> absent = [] {
    std::array<Absent, data_variant_count> a{};
    a.fill(Absent::Required);
    for (std::size_t i : {6, 7, 17, 21, 28, 29, 32, 34, 35, 40, 45}) a[i] = Absent::Unit;
    for (std::size_t i : {3, 8, 9, 11, 12, 13, 15, 18, 41, 43, 46, 48}) a[i] = Absent::None;
    return a;
  }();

  template <class S>
  static Type content(std::size_t index, S& s) {
    switch (index) {
      case 0: return read_login(s);
      case 1: {
        data::ChatMessage m;
        read_record(s, kChatFields, [&](std::size_t) { m.text = read_text(s); });
        return m;
      }
      case 2: {
        data::SwitchPermission p;
        read_record(s, kSwitchPermissionFields, [&](std::size_t i) {
          if (i == 0) p.name = read_text(s);
          else p.enabled = read_bool(s);
        });
        return p;
      }
      case 3: return data::SystemInfo{read_optional(s, as_text)};
      case 4: return data::ClickTime{read_i64(s)};
      case 5: return data::MouseMoveTime{read_i64(s)};
      case 8: return data::UserSid{read_optional(s, [](auto& src) { return read_u32(src); })};
      case 9: {
        return data::OnlineStatus{
            read_optional(s, [](auto& src) { return read_pair(src, as_i64, as_bool); })};
      }
      case 10: {
        auto [name, value] = read_pair(s, as_text, as_optional_text);
        return data::Config{std::move(name), std::move(value)};
      }
      case 11:
        return data::Options{read_optional(s, [](auto& src) { return read_text_map(src); })};
      case 12: return data::NatType{read_optional(s, [](auto& src) { return read_i32(src); })};
      case 13: {
        return data::ConfirmedKey{
            read_optional(s, [](auto& src) { return read_pair(src, as_bytes, as_bytes); })};
      }
      case 14: return data::RawMessage{read_bytes(s)};
      case 15: return data::Socks{read_optional_socks(s)};
      case 16: return data::FS{read_enum<FsTraits>(s)};
      case 18: {
        data::SyncConfig v;
        if (s.peek() == Kind::Null) {
          s.null();
        } else {
          v.value.emplace(read_config_pair(s));
        }
        return v;
      }
      case 19: return data::ClipboardFileEnabled{read_bool(s)};
      case 20: {
        data::PrivacyModeState v;
        tuple_begin(s);
        tuple_next(s);
        v.code = read_i32(s);
        tuple_next(s);
        v.state = read_enum<PrivacyModeStateTraits>(s);
        tuple_next(s);
        v.text = read_text(s);
        tuple_end(s);
        return v;
      }
      case 22: return data::Keyboard{read_enum<KeyboardTraits>(s)};
      case 23: return data::KeyboardResponse{read_enum<KeyboardResponseTraits>(s)};
      case 24: return data::Mouse{read_enum<MouseTraits>(s)};
      case 25: return data::Control{read_enum<ControlTraits>(s)};
      case 26: return data::Theme{read_text(s)};
      case 27: return data::Language{read_text(s)};
      case 30: return data::DataPortableService{read_enum<PortableServiceTraits>(s)};
      case 31: return data::SwitchSidesRequest{read_text(s)};
      case 33: return data::UrlLink{read_text(s)};
      case 36: return data::VoiceCallResponse{read_bool(s)};
      case 37: return data::CloseVoiceCall{read_text(s)};
      case 38: {
        auto [a, b] = read_pair(s, as_text, as_text);
        return data::FileTransferLog{std::move(a), std::move(b)};
      }
      case 39: return data::CmErr{read_text(s)};
      case 41:
        return data::VideoConnCount{read_optional(s, [](auto& src) { return read_u64(src); })};
      case 42: {
        auto [a, b] = read_pair(s, as_text, as_text);
        return data::WaylandScreencastRestoreToken{std::move(a), std::move(b)};
      }
      case 43: return data::HwCodecConfig{read_optional(s, as_text)};
      case 44: {
        if (s.peek() != Kind::Array) fail(K::InvalidType);
        s.enter_array();
        data::RemoveTrustedDevices v;
        while (s.more()) v.value.push_back(read_byte_string(s));
        return v;
      }
      case 46: {
        return data::InstallOption{
            read_optional(s, [](auto& src) { return read_pair(src, as_text, as_text); })};
      }
      case 47: return data::ControllingSessionCount{read_u64(s)};
      case 48: {
        data::SocksWs v;
        if (s.peek() == Kind::Null) {
          s.null();
        } else {
          v.value.emplace(read_pair(
              s, [](auto& src) { return read_optional_socks(src); }, as_text));
        }
        return v;
      }
      default:  // the variants without payload
        read_null(s);
        return make_default<Data>(index);
    }
  }
};

}  // namespace

namespace {

DecodeError decode_into(std::string_view text, std::optional<Data>& out) {
  try {
    if (!kvt_common::utf8::is_valid(text)) fail(K::Utf8);
    TextSource s(text);
    const Kind kind = s.peek();  // an empty frame is a syntax error
    if (kind != Kind::Object && kind != Kind::Array) fail(K::InvalidType);
    read_enum_into<DataTraits>(s, out);
    if (!s.at_end()) fail(K::Syntax);
    return {};
  } catch (const json::Failure& f) {
    out.reset();
    return f.error;
  } catch (const std::bad_alloc&) {
    out.reset();
    return {K::OutOfMemory, {}};
  }
}

}  // namespace

DecodeResult decode_data_detailed(std::string_view text) {
  DecodeResult r;
  r.error = decode_into(text, r.message);
  return r;
}

std::optional<Data> decode_data(std::string_view text) {
  std::optional<Data> out;
  decode_into(text, out);
  return out;
}

}  // namespace libtovarind::ipc
