// Adjacently tagged enumerations, the frame of every `Data` message and of the enumerations
// nested in it: {"t":tag,"c":content} with its members in either order, or ["tag",content].
//
// Every payload reader is a template over its source: `TextSource` reads straight from the
// frame (a payload after its tag), `HeldSource` reads again the text of a payload that came
// before its tag, once the tag is known. Only that text's place is kept while the tag is
// unknown (it is checked well-formed as it is passed over), so a buffered payload costs no
// memory beyond the frame. Writing each rule once, for one kind of reader, is what keeps the
// two roads accepting the same values; the few forms that only buffered payloads accept are
// behind `S::buffered`. The decoder's own header: see data_decode_values.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "ipc/data/data_decode_values.hpp"
#include "kvt_common/json/names.hpp"

namespace libtovarind::ipc::decoder {
namespace {

using json::NameIndex;
using json::TextSource;

// A payload that came before its tag: its text, read at the nesting it had in the frame by
// the direct road's readers, plus the forms only this road accepts.
class HeldSource : public TextSource {
 public:
  static constexpr bool buffered = true;
  using TextSource::TextSource;
};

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
  return read_unit_name(s, [](std::string_view name) { return match_name(T::names, name); });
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

}  // namespace
}  // namespace libtovarind::ipc::decoder
