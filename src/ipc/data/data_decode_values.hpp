// The value readers of the `Data` decoder: text, booleans, integers, bytes, optionals, pairs,
// text maps, the content of a variant without one and a name that may stand alone or as a
// one-member object, each a template over its source (see data_decode_tagged.hpp for the two
// sources).
//
// The data_decode_*.hpp headers are the decoder's own: data_decode.cpp alone includes them, and
// what they define sits in an unnamed namespace. The readers so keep the internal linkage they
// had as one file, and the compiler inlines them into each other as freely as it did then
// (with external linkage it keeps some of them, the lenient byte reader for one, out of line).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/data/data_json.hpp"
#include "kvt_common/json/reader.hpp"

namespace libtovarind::ipc::decoder {
namespace {

namespace json = kvt_common::json;

using json::fail;
using json::Kind;
using json::Number;
using K = DecodeErrorKind;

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
  TextMap::Builder out;
  std::string_view key;
  while (s.next_key(key)) {
    if (s.peek() != Kind::String) fail(K::InvalidType);
    out.put(key, s.string_view());
  }
  return out.finish();
}

inline constexpr auto as_text = [](auto& s) { return read_text(s); };
inline constexpr auto as_bool = [](auto& s) { return read_bool(s); };
inline constexpr auto as_i64 = [](auto& s) { return read_i64(s); };
inline constexpr auto as_bytes = [](auto& s) { return read_bytes(s); };
inline constexpr auto as_optional_text = [](auto& s) { return read_optional(s, as_text); };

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

// A one-member object {"Name":content}: `member(name)` resolves the name and reads the content
// after it; no member may follow.
template <class S, class F>
auto read_one_member(S& s, F member) -> decltype(member(std::string_view{})) {
  s.enter_object();
  std::string_view name;
  if (!s.next_key(name)) fail(K::InvalidValue);
  auto out = member(name);
  if (s.next_key(name)) fail(K::InvalidValue);
  return out;
}

// A name with no content: a string, or a one-member object {"Name":null} ({"Name":{}} as well
// on the buffered road). `find(name)` resolves the name or rejects it.
template <class S, class F>
auto read_unit_name(S& s, F find) -> decltype(find(std::string_view{})) {
  const Kind kind = s.peek();
  if (kind == Kind::String) return find(s.string_view());
  if (kind != Kind::Object) fail(K::InvalidType);
  return read_one_member(s, [&](std::string_view name) {
    auto out = find(name);
    read_no_content(s);
    return out;
  });
}

}  // namespace
}  // namespace libtovarind::ipc::decoder
