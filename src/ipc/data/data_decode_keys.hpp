// The key and button vocabulary of the `Data` decoder: a key or a mouse button by its name, or
// as a one-member object naming it (a layout character or a raw code as the member's content).
// The decoder's own header: see data_decode_values.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "ipc/data/data_decode_values.hpp"
#include "keymote/keys.hpp"

namespace libtovarind::ipc::decoder {
namespace {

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
  return read_one_member(s, [&](std::string_view name) {
    const auto key = keymote::key_from_name(name);
    if (!key) fail(K::UnknownVariant);
    if (*key == Key::Layout) return KeyboardKey::layout(read_char(s));
    if (*key == Key::Raw) return KeyboardKey::raw(read_unsigned<std::uint16_t>(s));
    read_no_content(s);
    return KeyboardKey::plain(*key);
  });
}

template <class S>
MouseButton read_mouse_button(S& s) {
  return read_unit_name(s, [](std::string_view name) {
    const auto button = keymote::mouse_button_from_name(name);
    if (!button) fail(K::UnknownVariant);
    return *button;
  });
}

}  // namespace
}  // namespace libtovarind::ipc::decoder
