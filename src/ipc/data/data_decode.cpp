// The reader of the JSON form of `Data`: the message's own variants, read by the tagged
// enumeration frame (data_decode_tagged.hpp) over the value readers, the records and the
// nested enumerations of the headers beside this file. All of it is templates instantiated
// here, in one unit, so that the readers inline into each other.
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "ipc/data/data_decode_nested.hpp"
#include "ipc/data/data_decode_records.hpp"
#include "ipc/data/data_decode_tagged.hpp"
#include "ipc/data/data_decode_values.hpp"
#include "ipc/data/data_json.hpp"
#include "kvt_common/utf8.hpp"

namespace libtovarind::ipc {

namespace decoder {
namespace {

// Turns one JSON text into a `Data` value, or into an error and an empty result. Both public
// functions go through decode_into, which checks the encoding and the outer kind, then lets
// read_enum_into drive these traits. A variant's position in data_variant_names is the index that
// selects its entry in `absent` and its case in `content`, so names, table and switch must stay in
// step. Readers report trouble by throwing json::Failure, which decode_into converts to a returned
// error.
struct DataTraits : VariantTraits<Data> {
  // ["Close",null,x]: a third element is a syntax error at the message level.
  static constexpr DecodeErrorKind third_element = K::Syntax;
  static constexpr NameIndex<data_variant_count> names{data_variant_names};
  static constexpr std::array<Absent, data_variant_count> absent = [] {
    std::array<Absent, data_variant_count> a{};
    a.fill(Absent::Required);
    // These indices have no case in `content` and reach its default branch, so giving one of them
    // a payload means changing both places.
    for (std::size_t i : {6, 7, 17, 21, 28, 29, 32, 34, 35, 40, 45}) a[i] = Absent::Unit;
    // The payload of each of these is read as an optional in `content`, so it has an empty value
    // to fall back on. Index 10 stays Required: its optional is just the second half of a pair.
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
        // The callback gets the position in kSwitchPermissionFields: 0 goes to `name`, anything
        // else to `enabled`.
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
        // The elements are read in wire order, with tuple_next before each one and tuple_end after
        // the last: code 7, a state and "x" fill `code`, `state` and `text` in turn.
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
      // A new variant without a case of its own would also land here and be read as a null.
      default:  // the variants without payload
        read_null(s);
        return make_default<Data>(index);
    }
  }
};


// Returns a default DecodeError on success. Both handlers empty `out`, so a caller never sees a
// message next to one of these errors.
DecodeError decode_into(std::string_view text, std::optional<Data>& out) {
  try {
    // Covers the whole text before any parsing, so a bad byte at the very end is reported as Utf8
    // even when the JSON before it is malformed too.
    if (!kvt_common::utf8::is_valid(text)) fail(K::Utf8);
    TextSource s(text);
    const Kind kind = s.peek();  // an empty frame is a syntax error
    // A bare string such as "Close" fails here with InvalidType: at this level a variant has to
    // come inside an object or an array.
    if (kind != Kind::Object && kind != Kind::Array) fail(K::InvalidType);
    read_enum_into<DataTraits>(s, out);
    // Rejects anything left after the message, such as a second object. By now `out` is already
    // filled, which is why the handler below has to reset it.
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
}  // namespace decoder

DecodeResult decode_data_detailed(std::string_view text) {
  DecodeResult r;
  r.error = decoder::decode_into(text, r.message);
  return r;
}

// Drops the error, so an empty result is the one sign of failure; decode_data_detailed keeps the
// reason.
std::optional<Data> decode_data(std::string_view text) {
  std::optional<Data> out;
  decoder::decode_into(text, out);
  return out;
}

}  // namespace libtovarind::ipc
