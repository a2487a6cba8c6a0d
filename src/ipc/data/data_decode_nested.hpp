// The enumerations nested in `Data`: the privacy-mode state, the keyboard, mouse and control
// requests, the portable service's messages and the file-system requests (`FS`), each as the
// traits that `read_enum` reads it by. The decoder's own header: see data_decode_values.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/data/data_decode_keys.hpp"
#include "ipc/data/data_decode_records.hpp"
#include "ipc/data/data_decode_tagged.hpp"
#include "ipc/data/data_decode_values.hpp"

namespace libtovarind::ipc::decoder {
namespace {

// Supplies the tables and content readers through which `read_enum` builds each nested
// enumeration. A name is looked up in `names`, and its index then selects the rule for missing
// content in `absent` and the branch in `content`, so the order of the name lists is binding for
// both. Payloads come back either as single values and pairs or as records, where read_record
// hands a callback the field's position in a `fields` list and the callback stores the value. The
// privacy-mode state is a plain enumeration made by a cast; the other traits return variants.
struct PrivacyModeStateTraits {
  using Type = PrivacyModeState;
  // The message level answers a third element with Syntax; a nested state such as ["name",null,x]
  // gets InvalidLength instead.
  static constexpr DecodeErrorKind third_element = K::InvalidLength;
  static constexpr NameIndex<3> names{privacy_mode_state_names};
  static constexpr std::array<Absent, 3> absent = {Absent::Unit, Absent::Unit, Absent::Unit};
  // The cast relies on the enumerators having the values 0 to 2 in the order of
  // privacy_mode_state_names: the second name has index 1 and becomes the enumerator with value 1.
  static Type make_absent(std::size_t index) { return static_cast<PrivacyModeState>(index); }
  template <class S>
  static Type content(std::size_t index, S& s) {
    // Content that is present still has to be consumed, or the source would stand at the null when
    // the caller reads on. The result is the same as from make_absent.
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
    // Index 0 takes text, while the other four take a key and differ just in the type they wrap it
    // in. The default branch stands for index 4, so a sixth name would need its own case to avoid
    // becoming GetKeyState.
    switch (index) {
      case 0: return keyboard::Sequence{read_text(s)};
      // read_keyboard_key takes a name or a one-member object. A layout or raw key given as a bare
      // name fails with InvalidType, because its character or 16-bit code would be missing.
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
    // With a single name in the list the index carries no information, so it is left unnamed.
    return keyboard_response::GetKeyState{read_bool(s)};
  }
};

struct MouseTraits : VariantTraits<DataMouse> {
  static constexpr NameIndex<8> names{mouse_variant_names};
  // The last entry, index 7, is Refresh, the one mouse request without a payload; the seven before
  // it must bring content.
  static constexpr std::array<Absent, 8> absent = {
      Absent::Required, Absent::Required, Absent::Required, Absent::Required,
      Absent::Required, Absent::Required, Absent::Required, Absent::Unit};
  template <class S>
  static Type content(std::size_t index, S& s) {
    switch (index) {
      case 0:
      case 1: {
        // Both moves share one payload of two signed numbers, and the index decides the type
        // afterwards: 3 and -2 under index 1 become MoveRelative with x 3 and y -2.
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
      // All four fields have the same type, so the value is read once, ahead of the switch, and
      // the switch just picks where it goes.
      const std::int32_t v = read_i32(s);
      // The positions run minimum then maximum for x, then the same for y. Field values 0, 1920,
      // 0, 1080 in list order give maxx 1920 and maxy 1080; swapping cases 1 and 2 would compile
      // and mix up the axes.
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
  // Must agree with `content`: the four Unit entries (0, 1, 6, 7) are those that reach its default
  // branch, and the None at index 2 matches the optional count read there.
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
        // Mouse and Pointer carry the same bytes and number, so one read serves both and the index
        // tells them apart.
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

// The file-system requests: strict records, one field list each.
inline constexpr auto kDirFields = fields("dir", "include_hidden");
// Here and in the next three lists the path comes before the id, unlike in kRenameFields. The
// callbacks in FsTraits test bare positions, so reordering a list means reordering its callback as
// well.
inline constexpr auto kRemoveDirFields = fields("path", "id", "recursive");
inline constexpr auto kRemoveFileFields = fields("path", "id", "file_num");
inline constexpr auto kCreateDirFields = fields("path", "id");
// Seven names for the cases 0 to 6 of the NewWrite callback; a name added at the end needs a case
// 7, or its value would be left unread.
inline constexpr auto kNewWriteFields = fields("path", "id", "file_num", "files",
                                              "overwrite_detection", "total_size", "conn_id");
inline constexpr auto kCancelWriteFields = fields("id");
inline constexpr auto kWriteBlockFields = fields("id", "file_num", "data", "compressed");
inline constexpr auto kWriteDoneFields = fields("id", "file_num");
inline constexpr auto kWriteErrorFields = fields("id", "file_num", "err");
inline constexpr auto kWriteOffsetFields = fields("id", "file_num", "offset_blk");
inline constexpr auto kCheckDigestFields =
    fields("id", "file_num", "file_size", "last_modified", "is_upload");
inline constexpr auto kRenameFields = fields("id", "path", "new_name");

// Reads an array of name and size pairs, keeping their order. The pairs "a.txt", 12 and "b", 0
// give two entries, and an empty array gives an empty vector; anything but an array is
// InvalidType.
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
    // No file-system request may come as a bare name, so the whole table is Required.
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
        // ReadEmptyDirs and ReadDir have identical fields, so they are read into locals first and
        // moved into the type that the index asks for.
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
            // The one nested list among these records; read_file_list consumes the whole array
            // before the next field is looked at.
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
        // The conditional yields the member itself, so the value is assigned straight into `id` or
        // `file_num`. This compiles only while both members have the same type.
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
        // The offset is read as unsigned 32-bit, while the id and file number before it are
        // signed.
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
      // Stands for index 12, the last name. A name appended to the list without its own case would
      // be read as a Rename.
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

}  // namespace
}  // namespace libtovarind::ipc::decoder
