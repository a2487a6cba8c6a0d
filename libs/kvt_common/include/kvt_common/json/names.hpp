// Constant-time lookup of a member or variant name in a fixed list: a small open-addressing
// table built at compile time, so that reading a tag or a field name costs one hash and, in
// the common case, one comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvt_common::json {

constexpr bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <std::size_t N>
class NameIndex {
  static_assert(N < 255);

 public:
  constexpr explicit NameIndex(const std::array<std::string_view, N>& names) : names_(names) {
    slots_.fill(kEmpty);
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t h = hash(names[i]);
      while (slots_[h] != kEmpty) h = (h + 1) & kMask;
      slots_[h] = static_cast<std::uint8_t>(i);
    }
  }

  // The position of `key` in the list, or N when it names nothing.
  constexpr std::size_t find(std::string_view key) const {
    for (std::size_t h = hash(key); slots_[h] != kEmpty; h = (h + 1) & kMask)
      if (same_text(names_[slots_[h]], key)) return slots_[h];
    return N;
  }

  constexpr std::size_t size() const { return N; }
  constexpr std::string_view operator[](std::size_t i) const { return names_[i]; }

 private:
  static constexpr std::size_t kSlots = N <= 16 ? 64 : 256;
  static constexpr std::size_t kMask = kSlots - 1;
  static constexpr std::uint8_t kEmpty = 0xFF;

  static constexpr std::size_t hash(std::string_view s) {
    std::uint32_t h = static_cast<std::uint32_t>(s.size());
    if (!s.empty()) {
      h = h * 31 + static_cast<std::uint8_t>(s[0]);
      h = h * 31 + static_cast<std::uint8_t>(s[s.size() / 2]);
      h = h * 31 + static_cast<std::uint8_t>(s[s.size() - 1]);
    }
    return (h * 2654435761u >> 16) & kMask;
  }

  std::array<std::string_view, N> names_;
  std::array<std::uint8_t, kSlots> slots_{};
};

}  // namespace kvt_common::json
