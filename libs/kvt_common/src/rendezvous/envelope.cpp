// Reading and writing of the rendezvous envelope on the Protocol Buffers wire primitives.
//
// Each message is described once by a compile-time field list (`Schema<T>`); the size, write and
// read passes are generated from it. Writing is two passes over one exact-size buffer: the sizes
// of nested messages are computed once, remembered in pre-order, and taken again in the same
// order while writing.
#include "kvt_common/rendezvous/envelope.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <array>
#include <climits>
#include <cstring>
#include <tuple>

#include "kvt_common/utf8.hpp"

namespace kvt_common::rendezvous {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using WireType = WireFormatLite::WireType;

// ---------------------------------------------------------------------------------------------
// Field descriptions

enum class Kind { String, Bytes, Int32, Bool };

// The wire type is part of the tag, so it decides both what is written and which incoming keys a
// field claims.
constexpr WireType wire_type_of(Kind kind) {
  return kind == Kind::Int32 || kind == Kind::Bool ? WireFormatLite::WIRETYPE_VARINT
                                                   : WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// A singular scalar field.
template <int N, Kind K, auto M>
struct Scalar {
  // The tag is the field number shifted left by three, plus the wire type: field 2 as Int32 is 16,
  // field 1 as String is 10.
  static constexpr std::uint32_t tag = WireFormatLite::MakeTag(N, wire_type_of(K));
};
// A repeated string or bytes field.
template <int N, Kind K, auto M>
struct Repeated {
  // Each element is written with its own copy of this tag.
  static constexpr std::uint32_t tag = WireFormatLite::MakeTag(N, wire_type_of(K));
};
// An optional nested message.
template <int N, auto M>
struct Nested {
  static constexpr std::uint32_t tag =
      WireFormatLite::MakeTag(N, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
};
// One member of a one-of group.
template <int N, Kind K>
struct Alt {
  static constexpr std::uint32_t tag = WireFormatLite::MakeTag(N, wire_type_of(K));
  // An alternative has no member pointer of its own, so its kind is kept here for the size and
  // write passes and the reader to pick up.
  static constexpr Kind kind = K;
};
// A one-of group held as a variant; alternative i + 1 is the i-th `Alt`. Listed after the other
// fields of its message, since that is where it is written.
template <auto M, class... Alts>
struct OneOf {};

// Declared without a body, so using a message that has no field list fails to compile.
template <class T>
struct Schema;

// T is not a parameter of this macro: it is the alias set up inside the Schema specialisation, so
// this works only within KVT_SCHEMA.
#define KVT_S(n, kind, member) Scalar<n, Kind::kind, &T::member>
#define KVT_SCHEMA(Type, ...)          \
  template <>                          \
  struct Schema<Type> {                \
    using T = Type;                    \
    using Fields = std::tuple<__VA_ARGS__>; \
  }

// The order of a list is the order in which its fields are written. A number left out of a list is
// not claimed when reading and ends up among the message's unknown fields.
KVT_SCHEMA(EnvelopeBody6, KVT_S(1, String, field1), KVT_S(2, Int32, field2));
KVT_SCHEMA(EnvelopeBody7, KVT_S(2, Bool, field2));
KVT_SCHEMA(EnvelopeBody8, KVT_S(1, String, field1), KVT_S(2, Int32, field2),
           KVT_S(3, String, field3), KVT_S(4, Int32, field4), KVT_S(5, String, field5),
           KVT_S(6, String, field6), KVT_S(7, Int32, field7), KVT_S(8, Bool, field8),
           KVT_S(9, Int32, field9), KVT_S(10, Bytes, field10));
KVT_SCHEMA(EnvelopeBody9, KVT_S(1, Bytes, field1), KVT_S(2, String, field2),
           KVT_S(3, Int32, field3), KVT_S(4, Int32, field4), KVT_S(5, Bool, field5),
           KVT_S(6, Int32, field6), KVT_S(7, Bytes, field7));
KVT_SCHEMA(EnvelopeBody10, KVT_S(1, Bytes, field1), KVT_S(2, String, field2),
           KVT_S(3, String, field3), KVT_S(4, Int32, field4), KVT_S(5, String, field5),
           KVT_S(6, Int32, field6), KVT_S(7, Bytes, field7));
// Fields 5 and 6 share the variant and are written after field 11, because the group stands last.
// Alt order must follow the variant's alternatives.
KVT_SCHEMA(EnvelopeBody11, KVT_S(1, Bytes, field1), KVT_S(2, Bytes, field2),
           KVT_S(3, Int32, field3), KVT_S(4, String, field4), KVT_S(7, String, field7),
           KVT_S(8, Int32, field8), KVT_S(9, Bool, field9), KVT_S(10, Int32, field10),
           KVT_S(11, Bytes, field11),
           OneOf<&T::choice, Alt<5, Kind::Int32>, Alt<6, Kind::Bool>>);
KVT_SCHEMA(EnvelopeBody12, KVT_S(1, Bytes, field1), KVT_S(2, String, field2),
           KVT_S(3, Bytes, field3));
KVT_SCHEMA(EnvelopeBody13, KVT_S(1, Bytes, field1), KVT_S(2, Bytes, field2),
           KVT_S(3, String, field3), KVT_S(4, String, field4), KVT_S(5, String, field5),
           KVT_S(6, Bytes, field6));
KVT_SCHEMA(ServerListUpdate, KVT_S(1, Int32, serial),
           Repeated<2, Kind::String, &T::servers>);
KVT_SCHEMA(EnvelopeBody15, KVT_S(1, String, field1), KVT_S(2, Bytes, field2),
           KVT_S(3, Bytes, field3), KVT_S(4, String, field4), KVT_S(5, Bool, field5));
KVT_SCHEMA(EnvelopeBody16, KVT_S(1, Int32, field1), KVT_S(2, Int32, field2));
KVT_SCHEMA(EnvelopeBody17, KVT_S(1, String, field1));
KVT_SCHEMA(EnvelopeBody18, KVT_S(1, String, field1), KVT_S(2, String, field2),
           KVT_S(3, Bytes, field3), KVT_S(4, String, field4), KVT_S(5, Bool, field5),
           KVT_S(6, String, field6), KVT_S(7, Int32, field7), KVT_S(8, String, field8));
KVT_SCHEMA(EnvelopeBody19, KVT_S(1, Bytes, field1), KVT_S(2, String, field2),
           KVT_S(3, String, field3), KVT_S(6, String, field6), KVT_S(7, String, field7),
           KVT_S(9, Int32, field9), KVT_S(10, Bytes, field10), KVT_S(11, Int32, field11),
           OneOf<&T::choice, Alt<4, Kind::String>, Alt<5, Kind::Bytes>>);
KVT_SCHEMA(NatProbeRequest, KVT_S(1, Int32, serial));
KVT_SCHEMA(NatProbeReply, KVT_S(1, Int32, port), Nested<2, &T::server_update>);
KVT_SCHEMA(EnvelopeBody22, KVT_S(1, String, field1), KVT_S(2, String, field2),
           KVT_S(3, String, field3), KVT_S(4, String, field4), KVT_S(5, String, field5),
           KVT_S(6, String, field6), KVT_S(7, String, field7));
KVT_SCHEMA(EnvelopeBody23, KVT_S(1, String, field1), Repeated<2, Kind::String, &T::field2>);
KVT_SCHEMA(EnvelopeBody24, KVT_S(1, Bytes, field1));
KVT_SCHEMA(EnvelopeBody25, Repeated<1, Kind::Bytes, &T::field1>);

#undef KVT_SCHEMA
#undef KVT_S

// The null pointers carry only a type for overload selection and are not dereferenced. The comma
// fold visits the fields from left to right, which the size and write passes both depend on.
template <class F, class Tuple>
void for_each_field(F&& f, Tuple*) {
  [&]<class... Fs>(std::tuple<Fs...>*) { (f(static_cast<Fs*>(nullptr)), ...); }(
      static_cast<Tuple*>(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Sizes

// Sizes of the nested messages of one envelope in pre-order: the body, then a message inside it.
class SizeCache {
 public:
  // Hands out the next slot before the size is known, so that an outer message comes before the
  // ones inside it. More than four messages in one envelope is treated as a programming error.
  std::size_t reserve() {
    if (count_ == sizes_.size()) fatal("rendezvous envelope nested deeper than its schema");
    return count_++;
  }
  void set(std::size_t slot, std::uint32_t size) { sizes_[slot] = size; }
  // Has no check of its own: the write pass must call it once for each slot reserved, in the same
  // order.
  std::uint32_t take() { return sizes_[next_++]; }

 private:
  std::array<std::uint32_t, 4> sizes_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// The reader holds sizes and positions as int, so neither direction deals with an envelope larger
// than this.
constexpr std::uint64_t max_message_size = INT_MAX;

// Counts the length prefix as well as the content: 300 bytes need a two-byte prefix and give 302.
std::uint64_t length_delimited_size(std::uint64_t n) {
  return CodedOutputStream::VarintSize64(n) + n;
}

template <Kind K, class V>
std::uint64_t value_size(const V& v) {
  if constexpr (K == Kind::Int32) {
    // Negative numbers are sign-extended to 64 bits on the wire, so -1 takes ten bytes while 1
    // takes one.
    return WireFormatLite::Int32Size(v);
  } else if constexpr (K == Kind::Bool) {
    return 1;
  } else {
    return length_delimited_size(v.size());
  }
}

// A singular field holding its default is left out of the output, and a reader gets the same value
// back by finding nothing. The size and write passes must both use this test.
template <class V>
bool is_default(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else {
    return v == V{};
  }
}

// Seven bits go into each byte: 127 needs one, 128 needs two. Being constexpr, it lets tag sizes
// be worked out at compile time.
constexpr std::uint64_t varint_size(std::uint32_t v) {
  std::uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

template <std::uint32_t Tag>
constexpr std::uint64_t tag_size = varint_size(Tag);

// Declared ahead because a nested field calls it for its own message while it in turn calls
// field_size.
template <class T>
std::uint64_t message_size(const T& msg, SizeCache& cache);

template <class T>
std::uint64_t field_size(const T& msg, SizeCache&, auto* field) {
  using F = std::remove_pointer_t<decltype(field)>;
  // Scalar and Repeated have the same template parameters, so one lambda matches both and the
  // is_same test tells them apart. Nested and OneOf have other shapes and go to the more
  // specialised overloads below.
  return [&]<template <int, Kind, auto> class Shape, int N, Kind K, auto M>(Shape<N, K, M>*) {
    if constexpr (std::is_same_v<Shape<N, K, M>, Scalar<N, K, M>>) {
      const auto& v = msg.*M;
      return is_default(v) ? std::uint64_t{0} : tag_size<F::tag> + value_size<K>(v);
    } else {
      std::uint64_t total = 0;
      // Empty elements are counted too, as a tag and a zero length, since dropping them would
      // change the number of elements the reader sees.
      for (const auto& element : msg.*M) total += tag_size<F::tag> + value_size<K>(element);
      return total;
    }
  }(field);
}

template <class T, int N, auto M>
std::uint64_t field_size(const T& msg, SizeCache& cache, Nested<N, M>*) {
  const auto& v = msg.*M;
  // Absent and empty differ: an absent message adds nothing, while a present one without content
  // still takes its tag and a zero length.
  if (!v) return 0;
  return tag_size<Nested<N, M>::tag> + length_delimited_size(message_size(*v, cache));
}

template <class T, auto M, class... Alts>
std::uint64_t field_size(const T& msg, SizeCache&, OneOf<M, Alts...>*) {
  const auto& choice = msg.*M;
  std::uint64_t total = 0;
  // Index 0 matches no alternative and adds nothing. A chosen alternative is counted even at its
  // default, so the choice survives: Bool false in field 6 takes two bytes, 0x30 and 0x00.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((choice.index() == I + 1
          ? void(total = tag_size<Alts::tag> + value_size<Alts::kind>(std::get<I + 1>(choice)))
          : void()),
     ...);
  }(std::index_sequence_for<Alts...>{});
  return total;
}

template <class T>
std::uint64_t message_size(const T& msg, SizeCache& cache) {
  // Reserved before the fields are visited, as a nested message reserves its own slot during that
  // visit. For a NatProbeReply, the reply gets slot 0 and its server_update slot 1.
  const std::size_t slot = cache.reserve();
  std::uint64_t total = msg.unknown_fields.encoded.size();
  for_each_field([&](auto* field) { total += field_size(msg, cache, field); },
                 static_cast<typename Schema<T>::Fields*>(nullptr));
  // Past this a length no longer fits the reader's limit; the caller refuses the envelope.
  cache.set(slot, static_cast<std::uint32_t>(std::min(total, max_message_size + 1)));
  // The uncapped total goes back to the caller, so an oversized message is still seen as such;
  // only the cached copy is capped to fit 32 bits.
  return total;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::uint8_t* write_tag(std::uint32_t tag, std::uint8_t* out) {
  return CodedOutputStream::WriteVarint32ToArray(tag, out);
}

std::uint8_t* write_length_delimited(const std::string& v, std::uint8_t* out) {
  // The narrowing loses nothing, because write_envelope has refused totals above INT_MAX before
  // the write pass starts.
  out = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(v.size()), out);
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
  return out + v.size();
}

template <Kind K, class V>
std::uint8_t* write_value(const V& v, std::uint8_t* out) {
  if constexpr (K == Kind::Int32) {
    // Writes the sign-extended form that value_size counted, up to ten bytes for a negative
    // number.
    return WireFormatLite::WriteInt32NoTagToArray(v, out);
  } else if constexpr (K == Kind::Bool) {
    *out = v ? 1 : 0;
    return out + 1;
  } else {
    return write_length_delimited(v, out);
  }
}

template <class T>
std::uint8_t* write_fields(const T& msg, SizeCache& cache, std::uint8_t* out);

// Mirrors field_size case by case. The buffer has exactly the computed size and nothing here
// checks its end, so a change to what is written must be made in both.
template <class T>
std::uint8_t* write_field(const T& msg, SizeCache&, std::uint8_t* out, auto* field) {
  using F = std::remove_pointer_t<decltype(field)>;
  return [&]<template <int, Kind, auto> class Shape, int N, Kind K, auto M>(Shape<N, K, M>*) {
    if constexpr (std::is_same_v<Shape<N, K, M>, Scalar<N, K, M>>) {
      const auto& v = msg.*M;
      if (is_default(v)) return out;
      return write_value<K>(v, write_tag(F::tag, out));
    } else {
      for (const auto& element : msg.*M) out = write_value<K>(element, write_tag(F::tag, out));
      return out;
    }
  }(field);
}

template <class T, int N, auto M>
std::uint8_t* write_field(const T& msg, SizeCache& cache, std::uint8_t* out, Nested<N, M>*) {
  const auto& v = msg.*M;
  if (!v) return out;
  out = write_tag(Nested<N, M>::tag, out);
  // The length was computed in the size pass; taking it here, before the inner fields, follows the
  // order in which the slots were reserved.
  out = CodedOutputStream::WriteVarint32ToArray(cache.take(), out);
  return write_fields(*v, cache, out);
}

template <class T, auto M, class... Alts>
std::uint8_t* write_field(const T& msg, SizeCache&, std::uint8_t* out, OneOf<M, Alts...>*) {
  const auto& choice = msg.*M;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((choice.index() == I + 1
          ? void(out = write_value<Alts::kind>(std::get<I + 1>(choice), write_tag(Alts::tag, out)))
          : void()),
     ...);
  }(std::index_sequence_for<Alts...>{});
  return out;
}

template <class T>
std::uint8_t* write_fields(const T& msg, SizeCache& cache, std::uint8_t* out) {
  for_each_field([&](auto* field) { out = write_field(msg, cache, out, field); },
                 static_cast<typename Schema<T>::Fields*>(nullptr));
  // Unknown fields go after the known ones, wherever they stood in the input, and are copied as
  // already encoded bytes.
  const std::string& unknown = msg.unknown_fields.encoded;
  if (!unknown.empty()) std::memcpy(out, unknown.data(), unknown.size());
  return out + unknown.size();
}

// ---------------------------------------------------------------------------------------------
// Reading

enum class Failure { None, Truncated, InvalidKey, Int32Range, Utf8, GroupDepth };

// Bounds the recursion of skip_group. Counting starts at 1, so a hundred nested groups pass and
// the next one fails.
constexpr int max_group_depth = 100;

// Reads one envelope from a borrowed array that must outlive the reader. Positions are offsets
// from base_, and end_ marks the end of the message being read, moving inwards and back out as
// nested messages are entered and left.
struct Reader {
  explicit Reader(std::span<const std::uint8_t> bytes)
      : base_(bytes.empty() ? &empty_input : bytes.data()),
        in(base_, static_cast<int>(bytes.size())),
        end_(static_cast<int>(bytes.size())) {}

  // The first failure is kept, so an outer caller reporting a broader one cannot hide the cause.
  // It returns false so that a caller can report and leave in one statement.
  bool fail(Failure f) {
    if (failure == Failure::None) failure = f;
    return false;
  }

  // A length followed by that many bytes, within the current limit.
  bool read_length(std::uint64_t& length) {
    if (!in.ReadVarint64(&length)) return fail(Failure::Truncated);
    // Compared as 64-bit numbers before being narrowed: a length that passes is no larger than the
    // rest of the current message, so the later casts to int keep its value.
    if (length > static_cast<std::uint64_t>(remaining())) return fail(Failure::Truncated);
    return true;
  }

  bool read_int32(std::int32_t& v) {
    std::uint64_t raw;
    if (!in.ReadVarint64(&raw)) return fail(Failure::Truncated);
    const auto wide = static_cast<std::int64_t>(raw);
    // The full 64 bits are checked. The ten-byte form of -1 is accepted, but a five-byte
    // 4294967295 is refused rather than turned into -1.
    if (wide < INT32_MIN || wide > INT32_MAX) return fail(Failure::Int32Range);
    v = static_cast<std::int32_t>(wide);
    return true;
  }

  bool read_bool(bool& v) {
    std::uint64_t raw;
    if (!in.ReadVarint64(&raw)) return fail(Failure::Truncated);
    // Any non-zero number counts as true, so an incoming 2 is written again as 1.
    v = raw != 0;
    return true;
  }

  // The input is one array, so a value within the limit is copied straight out of it.
  bool read_bytes(std::string& v) {
    std::uint64_t length;
    if (!read_length(length)) return false;
    const int size = static_cast<int>(length);
    // The position is read after the length, so it points at the first content byte. The copy does
    // not move the stream, which the Skip below has to do.
    v.assign(reinterpret_cast<const char*>(base_) + in.CurrentPosition(),
             static_cast<std::size_t>(size));
    if (!in.Skip(size)) return fail(Failure::Truncated);
    return true;
  }

  bool read_text(std::string& v) {
    if (!read_bytes(v)) return false;
    // The cheap ASCII scan comes first; only text with a high bit set goes through the full UTF-8
    // check.
    if (!is_ascii(v) && !utf8::is_valid(v)) return fail(Failure::Utf8);
    return true;
  }

  // Most texts here (server names, ids) are ASCII: eight bytes at a time, then the rest.
  static bool is_ascii(std::string_view text) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      high |= w;
    }
    // The last bytes, up to seven, are merged into the low byte, which the mask below covers as
    // well. One test at the end then serves the whole text.
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ull) == 0;
  }

  template <Kind K, class V>
  bool read_value(V& v) {
    if constexpr (K == Kind::Int32) {
      return read_int32(v);
    } else if constexpr (K == Kind::Bool) {
      return read_bool(v);
    } else if constexpr (K == Kind::String) {
      return read_text(v);
    } else {
      return read_bytes(v);
    }
  }

  // Skips a group whose start key has been read, up to its matching end key.
  bool skip_group(std::uint32_t field_number, int depth) {
    if (depth > max_group_depth) return fail(Failure::GroupDepth);
    for (;;) {
      const std::uint32_t tag = in.ReadTagNoLastTag();
      // Zero also comes back at the end of the current message, so a group that is never closed
      // fails here.
      if (tag == 0) return fail(Failure::InvalidKey);
      const std::uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
      // Tags 1 to 7 are not zero but still name field 0, so they need this second check.
      if (number == 0) return fail(Failure::InvalidKey);
      switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_VARINT: {
          std::uint64_t v;
          if (!in.ReadVarint64(&v)) return fail(Failure::Truncated);
          break;
        }
        case WireFormatLite::WIRETYPE_FIXED64:
          if (!in.Skip(8)) return fail(Failure::Truncated);
          break;
        case WireFormatLite::WIRETYPE_FIXED32:
          if (!in.Skip(4)) return fail(Failure::Truncated);
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
          std::uint64_t length;
          // If read_length has already recorded a failure, this later fail leaves it in place.
          if (!read_length(length) || !in.Skip(static_cast<int>(length)))
            return fail(Failure::Truncated);
          break;
        }
        case WireFormatLite::WIRETYPE_START_GROUP:
          if (!skip_group(number, depth + 1)) return false;
          break;
        case WireFormatLite::WIRETYPE_END_GROUP:
          // An end key must carry the number of the group it closes; inner groups have consumed
          // their own end keys in the recursive call.
          if (number != field_number) return fail(Failure::InvalidKey);
          return true;
        default:
          return fail(Failure::InvalidKey);
      }
    }
  }

  // How an unknown field was taken in.
  enum class Unknown { Verbatim, Reencoded, Skipped, Failed };

  // A key no field of the message claims. A field already in canonical form stays where it is
  // in the input (Verbatim: the caller copies runs of such fields in one piece). A field with a
  // long varint in its key, value or length is Reencoded: its canonical key and varint are left
  // in `head_`, followed by the `value_size_` input bytes at `value_at_`. A group is skipped; an
  // invalid key fails.
  Unknown take_unknown(std::uint32_t tag, int key_start) {
    const std::uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
    if (number == 0) return fail(Failure::InvalidKey), Unknown::Failed;
    // Compares the bytes the key took with the fewest it needs. Tag 8 sent as 88 00 takes two
    // instead of one, so the field has to be encoded again.
    const bool canonical_key =
        in.CurrentPosition() - key_start == static_cast<int>(varint_size(tag));
    std::uint8_t* head_end = write_tag(tag, head_);
    // Stays zero for a varint, whose value goes into head_ whole, so the caller then appends no
    // input bytes after it.
    value_size_ = 0;
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT: {
        const int at = in.CurrentPosition();
        std::uint64_t v;
        if (!in.ReadVarint64(&v)) return fail(Failure::Truncated), Unknown::Failed;
        if (canonical_key && in.CurrentPosition() - at ==
                                 static_cast<int>(CodedOutputStream::VarintSize64(v)))
          return Unknown::Verbatim;
        // The shortest form replaces the long one: 08 81 00 becomes 08 01.
        head_size_ = CodedOutputStream::WriteVarint64ToArray(v, head_end) - head_;
        return Unknown::Reencoded;
      }
      case WireFormatLite::WIRETYPE_FIXED64:
      case WireFormatLite::WIRETYPE_FIXED32: {
        const int size =
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_FIXED64 ? 8 : 4;
        // Checked before moving on, which is why the result of Skip is not looked at below.
        if (remaining() < size) return fail(Failure::Truncated), Unknown::Failed;
        value_at_ = in.CurrentPosition();
        value_size_ = size;
        in.Skip(size);
        if (canonical_key) return Unknown::Verbatim;
        head_size_ = head_end - head_;
        return Unknown::Reencoded;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        const int at = in.CurrentPosition();
        std::uint64_t length;
        if (!read_length(length)) return Unknown::Failed;
        value_at_ = in.CurrentPosition();
        value_size_ = static_cast<int>(length);
        in.Skip(value_size_);
        if (canonical_key &&
            value_at_ - at == static_cast<int>(CodedOutputStream::VarintSize64(length)))
          return Unknown::Verbatim;
        head_size_ =
            CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(length), head_end) -
            head_;
        return Unknown::Reencoded;
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        // The bytes of a skipped group are not kept, so writing the envelope again leaves the
        // group out.
        return skip_group(number, 1) ? Unknown::Skipped : Unknown::Failed;
      default:
        return fail(Failure::InvalidKey), Unknown::Failed;
    }
  }

  // Counts to the end of the innermost message, not of the input, so a nested field cannot claim
  // bytes of its parent.
  int remaining() const { return end_ - in.CurrentPosition(); }

  void append_input(int at, int size, UnknownFields& unknown) const {
    unknown.encoded.append(reinterpret_cast<const char*>(base_) + at,
                           static_cast<std::size_t>(size));
  }

  // Reads the fields of one message up to `end_`; `read_known_field` reads a key the message
  // claims (1), declines it (0) or fails (-1). Unknown fields keep their order.
  template <class ReadKnown>
  bool read_fields(UnknownFields& unknown, ReadKnown&& read_known_field) {
    // Start of the current run of verbatim fields, or -1 when none is open.
    int run_start = -1;
    const auto flush = [&](int run_end) {
      if (run_start < 0) return;
      append_input(run_start, run_end - run_start, unknown);
      run_start = -1;
    };
    for (;;) {
      const int key_start = in.CurrentPosition();
      // The end is recognised by position before a key is read. A zero tag after this point can
      // therefore only mean bad input.
      if (key_start == end_) {
        flush(key_start);
        return true;
      }
      const std::uint32_t tag = in.ReadTagNoLastTag();
      // A zero key (field number 0), or a key cut off by the end of the input.
      if (tag == 0) return fail(Failure::InvalidKey);
      const int known = read_known_field(tag);
      if (known < 0) return false;
      if (known > 0) {
        // A known field ends the run. With unknown fields at 10 to 14 and 14 to 20 and a known key
        // at 20, one append copies all ten bytes.
        flush(key_start);
        continue;
      }
      switch (take_unknown(tag, key_start)) {
        case Unknown::Verbatim:
          if (run_start < 0) run_start = key_start;
          break;
        case Unknown::Reencoded:
          // The open run goes out first, otherwise the re-encoded field would overtake earlier
          // ones.
          flush(key_start);
          unknown.encoded.append(reinterpret_cast<const char*>(head_), head_size_);
          append_input(value_at_, value_size_, unknown);
          break;
        case Unknown::Skipped:
          // Closed before the group, so that a run continuing later does not take in the group's
          // bytes.
          flush(key_start);
          break;
        case Unknown::Failed:
          return false;
      }
    }
  }

  // Reads fields until the current limit; 0 = key not claimed, 1 = read, -1 = failed.
  template <class T>
  int read_known(std::uint32_t tag, T& msg) {
    int result = 0;
    // Once a field has claimed the key or failed, the remaining ones are passed over, since the
    // stream has already moved.
    for_each_field([&](auto* field) { if (result == 0) result = read_field(tag, msg, field); },
                   static_cast<typename Schema<T>::Fields*>(nullptr));
    return result;
  }

  template <class T>
  int read_field(std::uint32_t tag, T& msg, auto* field) {
    using F = std::remove_pointer_t<decltype(field)>;
    return [&]<template <int, Kind, auto> class Shape, int N, Kind K, auto M>(Shape<N, K, M>*) {
      // The whole tag is compared, so a known number with another wire type is declined and kept
      // as an unknown field.
      if (tag != F::tag) return 0;
      if constexpr (std::is_same_v<Shape<N, K, M>, Scalar<N, K, M>>) {
        // A scalar that occurs twice is overwritten, so the last value stands.
        return read_value<K>(msg.*M) ? 1 : -1;
      } else {
        return read_value<K>((msg.*M).emplace_back()) ? 1 : -1;
      }
    }(field);
  }

  template <class T, int N, auto M>
  int read_field(std::uint32_t tag, T& msg, Nested<N, M>*) {
    if (tag != Nested<N, M>::tag) return 0;
    // Starts from a fresh message: a second occurrence replaces the first and is not merged with
    // it.
    return read_nested((msg.*M).emplace()) ? 1 : -1;
  }

  template <class T, auto M, class... Alts>
  int read_field(std::uint32_t tag, T& msg, OneOf<M, Alts...>*) {
    // emplace selects the alternative as well as making room for the value, so the last member of
    // the group in the input wins.
    int result = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((result == 0 && tag == Alts::tag
            ? void(result = read_value<Alts::kind>((msg.*M).template emplace<I + 1>()) ? 1 : -1)
            : void()),
       ...);
    }(std::index_sequence_for<Alts...>{});
    return result;
  }

  // A length, then a message of exactly that many bytes.
  template <class T>
  bool read_nested(T& msg) {
    std::uint64_t length;
    if (!read_length(length)) return false;
    const int outer_end = end_;
    // Two bounds are narrowed together: end_ serves the position tests and remaining(), while the
    // pushed limit stops the stream's own varint and tag reads.
    end_ = in.CurrentPosition() + static_cast<int>(length);
    const auto limit = in.PushLimit(static_cast<int>(length));
    const bool ok = read_fields(msg.unknown_fields,
                                [&](std::uint32_t tag) { return read_known(tag, msg); });
    in.PopLimit(limit);
    // Restored after success and failure alike, so the outer message goes on with its own end.
    end_ = outer_end;
    return ok;
  }

  template <std::size_t I>
  bool read_body(RendezvousEnvelope& envelope) {
    // The variant holds one body, so a later body in the input replaces an earlier one, even of
    // another type.
    return read_nested(envelope.body.emplace<I>());
  }

  bool read_envelope(RendezvousEnvelope& envelope) {
    using BodyReader = bool (Reader::*)(RendezvousEnvelope&);
    // One reader for each body alternative, skipping the empty one at index 0. Entry 0 belongs to
    // first_body_field, so the alternatives must stand in field number order without gaps.
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<BodyReader, sizeof...(I)>{&Reader::read_body<I + 1>...};
    }(std::make_index_sequence<std::variant_size_v<RendezvousEnvelope::Body> - 1>{});
    return read_fields(envelope.unknown_fields, [&](std::uint32_t tag) {
      const std::uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
      // A body number with another wire type, or a number outside the range, is declined and stays
      // with the envelope's unknown fields.
      if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
          number < first_body_field || number > last_body_field)
        return 0;
      return (this->*readers[number - first_body_field])(envelope) ? 1 : -1;
    });
  }

  // Gives the stream a non-null address for an empty span; with a size of zero it is not read.
  static constexpr std::uint8_t empty_input = 0;
  // Must stay declared before the stream, since members are initialised in declaration order and
  // the stream is built from this pointer.
  const std::uint8_t* base_;
  CodedInputStream in;
  int end_;
  Failure failure = Failure::None;
  std::uint8_t head_[5 + 10];  // a key and a varint at their longest
  std::size_t head_size_ = 0;
  int value_at_ = 0;
  int value_size_ = 0;
};

// None gets the general text, which keeps the function complete for all values of the enum.
const char* failure_text(Failure f) {
  switch (f) {
    case Failure::Truncated: return "invalid rendezvous envelope: truncated message";
    case Failure::InvalidKey: return "invalid rendezvous envelope: invalid key";
    case Failure::Int32Range: return "invalid rendezvous envelope: int32 value out of range";
    case Failure::Utf8: return "invalid rendezvous envelope: string is not valid UTF-8";
    case Failure::GroupDepth: return "invalid rendezvous envelope: groups nested too deeply";
    case Failure::None: break;
  }
  return "invalid rendezvous envelope";
}

}  // namespace

// Measures the body and fills the size cache, checks the total, then writes into one buffer of
// exactly that size. Without a body only the unknown fields are written, so the result can be
// empty.
Result<std::vector<std::uint8_t>> write_envelope(const RendezvousEnvelope& envelope) {
  SizeCache cache;
  std::uint64_t total = envelope.unknown_fields.encoded.size();
  std::uint32_t body_tag = 0;
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (!std::is_same_v<B, std::monostate>) {
          body_tag = WireFormatLite::MakeTag(envelope.body_field(),
                                             WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
          total += CodedOutputStream::VarintSize32(body_tag) +
                   length_delimited_size(message_size(body, cache));
        }
      },
      envelope.body);
  // Has to come before the allocation and the write pass, whose 32-bit lengths are exact only
  // below this bound.
  if (total > max_message_size) return Error::invalid_input("rendezvous envelope is too large");

  std::vector<std::uint8_t> out(total);
  std::uint8_t* p = out.data();
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (!std::is_same_v<B, std::monostate>) {
          p = write_tag(body_tag, p);
          // The body was the first to reserve a slot, so the first size taken is its own.
          p = CodedOutputStream::WriteVarint32ToArray(cache.take(), p);
          p = write_fields(body, cache, p);
        }
      },
      envelope.body);
  const std::string& unknown = envelope.unknown_fields.encoded;
  if (!unknown.empty()) std::memcpy(p, unknown.data(), unknown.size());
  p += unknown.size();
  // The two passes must agree to the byte; a difference means that a size rule and its write rule
  // have drifted apart.
  if (p != out.data() + out.size()) fatal("rendezvous envelope size computed wrongly");
  return out;
}

Result<RendezvousEnvelope> parse_envelope(std::span<const std::uint8_t> bytes) {
  // Comes before the reader is built, because its constructor narrows the size to int.
  if (bytes.size() > max_message_size) return Error::invalid_data("rendezvous envelope is too large");
  Reader reader(bytes);
  const auto limit = reader.in.PushLimit(static_cast<int>(bytes.size()));
  RendezvousEnvelope envelope;
  const bool ok = reader.read_envelope(envelope);
  reader.in.PopLimit(limit);
  // The partly filled envelope is dropped on failure, so the caller gets a complete one or an
  // error.
  if (!ok) return Error::invalid_data(failure_text(reader.failure));
  return envelope;
}

}  // namespace kvt_common::rendezvous
