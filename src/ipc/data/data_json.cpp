// The writer of the JSON form of `Data`: one pass, one buffer, no intermediate tree.
#include "ipc/data/data_json.hpp"

#include <ostream>
#include <type_traits>

#include "kvt_common/json/writer.hpp"

namespace libtovarind::ipc {

namespace json = kvt_common::json;

namespace {

using json::Writer;
namespace cfg = kvt_common::config;

// Member names and variant names are plain ASCII without escapes: written as they are.
void key(Writer& w, std::string_view name, bool first = false) {
  // The comma belongs to the member that follows it, so the caller passes `first` for the member
  // right after the brace and for no other; otherwise the object starts with `{,` or two members
  // run together.
  if (!first) w.raw(',');
  w.raw('"');
  w.raw(name);
  w.raw("\":");
}

// Every overload is declared up front: the templates below call them for their elements.
void value(Writer& w, const Socks5Server& s);
void value(Writer& w, const cfg::Config& c);
void value(Writer& w, const cfg::Config2& c);
void value(Writer& w, const KeyboardKey& k);
void value(Writer& w, MouseButton b);
void value(Writer& w, PrivacyModeState s);
void value(Writer& w, const fs::FileEntry& f);
void value(Writer& w, const FS& v);
void value(Writer& w, const DataKeyboard& v);
void value(Writer& w, const DataKeyboardResponse& v);
void value(Writer& w, const DataMouse& v);
void value(Writer& w, const DataControl& v);
void value(Writer& w, const DataPortableService& v);

// The templates have to be visible before their first use as well. Argument-dependent lookup
// searches the namespaces of the argument's type, not this one, so a container nested in another
// finds its overload only if it is declared above the caller.
template <class T>
void value(Writer& w, const std::vector<T>& v);
template <class T>
void value(Writer& w, const std::optional<T>& v);
template <class T>
void value(Writer& w, const HeapOptional<T>& v);
template <class A, class B>
void value(Writer& w, const std::pair<A, B>& v);
template <class V>
void value(Writer& w, const std::map<std::string, V>& m);
void value(Writer& w, const TextMap& m);

// Overload resolution picks the JSON form from the static C++ type. A string literal passed to
// `value` would land on this overload, since pointer to bool is a standard conversion and beats
// the one to a string class; wrap it in a `std::string_view` first.
void value(Writer& w, bool v) { w.boolean(v); }
void value(Writer& w, std::int32_t v) { w.integer(v); }
void value(Writer& w, std::int64_t v) { w.integer(v); }
void value(Writer& w, std::uint32_t v) { w.integer(v); }
void value(Writer& w, std::uint64_t v) { w.integer(v); }
void value(Writer& w, const std::string& v) { w.string(v); }
void value(Writer& w, std::string_view v) { w.string(v); }

// Bytes go out as an array of numbers, the form `read_bytes` takes back: the bytes 1 and 255 give
// `[1,255]`, and no bytes give `[]`.
void value(Writer& w, const Bytes& v) {
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.raw(',');
    w.integer(v[i]);
  }
  w.raw(']');
}

template <class T>
void value(Writer& w, const std::vector<T>& v) {
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.raw(',');
    value(w, v[i]);
  }
  w.raw(']');
}

// An empty optional is written as null, which `read_optional` turns back into none. The member
// itself is still written, so strict readers don't report it as missing.
template <class T>
void value(Writer& w, const std::optional<T>& v) {
  if (v) {
    value(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void value(Writer& w, const HeapOptional<T>& v) {
  if (v) {
    value(w, *v);
  } else {
    w.null();
  }
}

// A pair is a positional array of exactly two elements; `read_pair` rejects any other length.
template <class A, class B>
void value(Writer& w, const std::pair<A, B>& v) {
  w.raw('[');
  value(w, v.first);
  w.raw(',');
  value(w, v.second);
  w.raw(']');
}

// Map keys are data, not fixed names, so they go through `string` and not through `raw` as in
// `key`. An empty map gives `{}`.
template <class M>
void map_value(Writer& w, const M& m) {
  w.raw('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.raw(',');
    first = false;
    w.string(k);
    w.raw(':');
    value(w, v);
  }
  w.raw('}');
}

template <class V>
void value(Writer& w, const std::map<std::string, V>& m) {
  map_value(w, m);
}
void value(Writer& w, const TextMap& m) { map_value(w, m); }

void value(Writer& w, const Socks5Server& s) {
  w.raw('{');
  key(w, "proxy", true);
  w.string(s.proxy);
  key(w, "username");
  w.string(s.username);
  key(w, "password");
  w.string(s.password);
  w.raw('}');
}

void value(Writer& w, const cfg::Config& c) {
  w.raw('{');
  // An empty id is left out altogether. The lenient reader doesn't report absent fields, so the id
  // then keeps its default.
  if (!c.id.empty()) {
    key(w, "id", true);
    w.string(c.id);
    // The comma is written by hand because `enc_id` below is written as a first member whether or
    // not an id precedes it. With id 7 the text starts `{"id":"7","enc_id":`, without one
    // `{"enc_id":`.
    w.raw(',');
  }
  key(w, "enc_id", true);
  w.string(c.enc_id);
  key(w, "password");
  w.string(c.password);
  key(w, "salt");
  w.string(c.salt);
  key(w, "key_pair");
  // Two byte arrays inside an array, so a pair of empty keys is `[[],[]]`; `lenient_key_pair`
  // discards both keys unless it finds exactly two good parts.
  value(w, c.key_pair);
  key(w, "key_confirmed");
  w.boolean(c.key_confirmed);
  key(w, "keys_confirmed");
  value(w, c.keys_confirmed);
  w.raw('}');
}

// The names must match `kConfig2Fields`. The reader skips an unknown name without an error, so a
// misspelt one would silently reset that field to its default.
void value(Writer& w, const cfg::Config2& c) {
  w.raw('{');
  key(w, "rendezvous_server", true);
  w.string(c.rendezvous_server);
  key(w, "nat_type");
  w.integer(c.nat_type);
  key(w, "serial");
  w.integer(c.serial);
  key(w, "unlock_pin");
  w.string(c.unlock_pin);
  key(w, "trusted_devices");
  w.string(c.trusted_devices);
  key(w, "socks");
  value(w, c.socks);
  key(w, "options");
  value(w, c.options);
  w.raw('}');
}

void value(Writer& w, const KeyboardKey& k) {
  // Only keys that carry data become one-member objects, such as `{"Raw":30}` for code 30; the
  // others are a bare name. A new key with data needs its own case, or the default branch drops
  // the data.
  switch (k.key) {
    case keymote::Key::Layout:
      w.raw("{\"Layout\":");
      w.character(k.character);
      w.raw('}');
      break;
    case keymote::Key::Raw:
      w.raw("{\"Raw\":");
      w.integer(k.code);
      w.raw('}');
      break;
    default:
      w.raw('"');
      w.raw(keymote::key_name(k.key));
      w.raw('"');
  }
}

void value(Writer& w, MouseButton b) {
  w.raw('"');
  w.raw(keymote::mouse_button_name(b));
  w.raw('"');
}

// The same shape `tagged` gives a variant without payload, unlike the bare string used for a mouse
// button.
void value(Writer& w, PrivacyModeState s) {
  w.raw("{\"t\":\"");
  w.raw(variant_name(s));
  w.raw("\"}");
}

// Name and size are told apart by position alone, so their order is part of the format.
void value(Writer& w, const fs::FileEntry& f) {
  w.raw('[');
  w.string(f.name);
  w.raw(',');
  w.integer(f.size);
  w.raw(']');
}

// Struct payloads, fields in their declaration order.
void value(Writer& w, const data::Login& l) {
  // Every field is written, even when false or empty, because `read_login` rejects a record that
  // lacks one of `kLoginFields`.
  w.raw('{');
  key(w, "id", true);
  w.integer(l.id);
  key(w, "is_file_transfer");
  w.boolean(l.is_file_transfer);
  key(w, "is_view_camera");
  w.boolean(l.is_view_camera);
  key(w, "peer_id");
  w.string(l.peer_id);
  key(w, "name");
  w.string(l.name);
  key(w, "authorized");
  w.boolean(l.authorized);
  key(w, "port_forward");
  w.string(l.port_forward);
  key(w, "keyboard");
  w.boolean(l.keyboard);
  key(w, "clipboard");
  w.boolean(l.clipboard);
  key(w, "audio");
  w.boolean(l.audio);
  key(w, "file");
  w.boolean(l.file);
  key(w, "file_transfer_enabled");
  w.boolean(l.file_transfer_enabled);
  key(w, "restart");
  w.boolean(l.restart);
  key(w, "recording");
  w.boolean(l.recording);
  key(w, "block_input");
  w.boolean(l.block_input);
  key(w, "from_switch");
  w.boolean(l.from_switch);
  w.raw('}');
}

void value(Writer& w, const data::ChatMessage& m) {
  w.raw('{');
  key(w, "text", true);
  w.string(m.text);
  w.raw('}');
}

void value(Writer& w, const data::SwitchPermission& p) {
  w.raw('{');
  key(w, "name", true);
  w.string(p.name);
  key(w, "enabled");
  w.boolean(p.enabled);
  w.raw('}');
}

// Several members written as one object: {"a":…,"b":…}.
template <class... Vs>
void fields(Writer& w, std::initializer_list<std::string_view> names, const Vs&... vs) {
  // The fold over the comma operator runs left to right, which keeps `it` in step with the values.
  // The caller must give one name per value in the same order: names `id`, `file_num` with values
  // 3 and 0 give `{"id":3,"file_num":0}`.
  auto it = names.begin();
  bool first = true;
  w.raw('{');
  (
      [&] {
        key(w, *it++, first);
        first = false;
        value(w, vs);
      }(),
      ...);
  w.raw('}');
}

template <class... Vs>
void tuple(Writer& w, const Vs&... vs) {
  // The values carry no names, so the argument order is the format: 5 and -3 give `[5,-3]`.
  bool first = true;
  w.raw('[');
  (
      [&] {
        if (!first) w.raw(',');
        first = false;
        value(w, vs);
      }(),
      ...);
  w.raw(']');
}

void value(Writer& w, const fs::ReadEmptyDirs& v) {
  fields(w, {"dir", "include_hidden"}, v.dir, v.include_hidden);
}
// Same payload as `ReadEmptyDirs`; only the tag around it tells the two apart.
void value(Writer& w, const fs::ReadDir& v) {
  fields(w, {"dir", "include_hidden"}, v.dir, v.include_hidden);
}
void value(Writer& w, const fs::RemoveDir& v) {
  fields(w, {"path", "id", "recursive"}, v.path, v.id, v.recursive);
}
void value(Writer& w, const fs::RemoveFile& v) {
  fields(w, {"path", "id", "file_num"}, v.path, v.id, v.file_num);
}
void value(Writer& w, const fs::CreateDir& v) { fields(w, {"path", "id"}, v.path, v.id); }
void value(Writer& w, const fs::NewWrite& v) {
  fields(w,
         {"path", "id", "file_num", "files", "overwrite_detection", "total_size", "conn_id"},
         v.path, v.id, v.file_num, v.files, v.overwrite_detection, v.total_size, v.conn_id);
}
// A single field still makes an object, `{"id":3}`, not a bare number.
void value(Writer& w, const fs::CancelWrite& v) { fields(w, {"id"}, v.id); }
void value(Writer& w, const fs::WriteBlock& v) {
  fields(w, {"id", "file_num", "data", "compressed"}, v.id, v.file_num, v.data, v.compressed);
}
void value(Writer& w, const fs::WriteDone& v) {
  fields(w, {"id", "file_num"}, v.id, v.file_num);
}
void value(Writer& w, const fs::WriteError& v) {
  fields(w, {"id", "file_num", "err"}, v.id, v.file_num, v.err);
}
void value(Writer& w, const fs::WriteOffset& v) {
  fields(w, {"id", "file_num", "offset_blk"}, v.id, v.file_num, v.offset_blk);
}
void value(Writer& w, const fs::CheckDigest& v) {
  fields(w, {"id", "file_num", "file_size", "last_modified", "is_upload"}, v.id, v.file_num,
         v.file_size, v.last_modified, v.is_upload);
}
void value(Writer& w, const fs::Rename& v) {
  fields(w, {"id", "path", "new_name"}, v.id, v.path, v.new_name);
}

void value(Writer& w, const control::Resolution& v) {
  fields(w, {"minx", "maxx", "miny", "maxy"}, v.minx, v.maxx, v.miny, v.maxy);
}

void value(Writer& w, const mouse::MoveTo& v) { tuple(w, v.x, v.y); }
void value(Writer& w, const mouse::MoveRelative& v) { tuple(w, v.x, v.y); }
void value(Writer& w, const portable_service::Mouse& v) { tuple(w, v.bytes, v.number); }
void value(Writer& w, const portable_service::Pointer& v) { tuple(w, v.bytes, v.number); }

// `data::Config` also has a member `value`, so it satisfies the generic template below too. This
// non-template overload wins the tie; without it the name would be lost. The same goes for the
// restore token.
void value(Writer& w, const data::Config& v) { tuple(w, v.name, v.value); }
void value(Writer& w, const data::PrivacyModeState& v) { tuple(w, v.code, v.state, v.text); }
void value(Writer& w, const data::FileTransferLog& v) { tuple(w, v.first, v.second); }
void value(Writer& w, const data::WaylandScreencastRestoreToken& v) {
  tuple(w, v.key, v.value);
}

// Every other variant struct carries its payload in `value`.
template <class T>
  requires requires(const T& t) { t.value; }
void value(Writer& w, const T& t) {
  value(w, t.value);
}

// The adjacent tagging of `Data`, `FS` and the nested enumerations: {"t":name} for a variant
// without payload, {"t":name,"c":payload} for every other.
template <class V, std::size_t N>
void tagged(Writer& w, const V& v, const std::array<std::string_view, N>& names) {
  // The tag goes first so that `read_enum_into` can read the payload straight from the frame
  // instead of holding its text until the tag is known.
  w.raw("{\"t\":\"");
  // The names are picked by variant index, so each array must list them in the order of the
  // alternatives.
  w.raw(names[v.index()]);
  w.raw('"');
  std::visit(
      [&](const auto& alt) {
        // Emptiness is judged by type, not by content: a struct holding an empty optional is not
        // an empty class and still gets `"c":null`.
        if constexpr (!std::is_empty_v<std::decay_t<decltype(alt)>>) {
          w.raw(",\"c\":");
          value(w, alt);
        }
      },
      static_cast<const typename V::variant&>(v));
  w.raw('}');
}

void value(Writer& w, const FS& v) { tagged(w, v, fs_variant_names); }
void value(Writer& w, const DataKeyboard& v) { tagged(w, v, keyboard_variant_names); }
void value(Writer& w, const DataKeyboardResponse& v) {
  tagged(w, v, keyboard_response_variant_names);
}
void value(Writer& w, const DataMouse& v) { tagged(w, v, mouse_variant_names); }
void value(Writer& w, const DataControl& v) { tagged(w, v, control_variant_names); }
void value(Writer& w, const DataPortableService& v) {
  tagged(w, v, portable_service_variant_names);
}

}  // namespace

// `out` is declared before the writer that fills it, and `finish` comes after the last write and
// before `out` is returned.
std::string data_to_json(const Data& d) {
  std::string out;
  Writer w(out);
  tagged(w, d, data_variant_names);
  w.finish();
  return out;
}

// GoogleTest finds this hook by argument-dependent lookup, so it must stay in the namespace of
// `Data`, outside the unnamed one.
void PrintTo(const Data& d, std::ostream* os) { *os << data_to_json(d); }

}  // namespace libtovarind::ipc
