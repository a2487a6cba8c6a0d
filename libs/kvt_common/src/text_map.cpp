#include "kvt_common/text_map.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace kvt_common {

// The reserved sizes are an upper bound: for a duplicate key the first value is kept, as insert
// doesn't overwrite.
TextMap::TextMap(std::initializer_list<value_type> entries) {
  std::size_t chars = 0;
  for (const auto& [k, v] : entries) chars += k.size() + v.size();
  reserve(entries.size(), chars);
  for (const auto& [k, v] : entries) insert(k, v);
}

std::string_view TextMap::at(std::string_view key) const {
  const auto it = find(key);
  if (it == end()) throw std::out_of_range("TextMap::at: no such key");
  return it->second;
}

std::size_t TextMap::append(std::string_view a, std::string_view b) {
  // A view into the buffer would not survive its growth: such texts are taken by position.
  const char* base = chars_.data();
  const char* limit = base + chars_.size();
  auto inside = [&](std::string_view t) {
    // The function objects give a total order even for pointers into unrelated arrays, which the
    // built-in operators don't promise.
    return !t.empty() && std::greater_equal<const char*>()(t.data(), base) &&
           std::less<const char*>()(t.data(), limit);
  };
  const bool a_inside = inside(a);
  const bool b_inside = inside(b);
  const std::size_t a_at = a_inside ? static_cast<std::size_t>(a.data() - base) : 0;
  const std::size_t b_at = b_inside ? static_cast<std::size_t>(b.data() - base) : 0;
  const std::size_t start = chars_.size();
  if (chars_.capacity() - start < a.size() + b.size()) {
    // Geometric growth, so that building a map entry by entry stays linear.
    chars_.reserve(std::max({start + a.size() + b.size(), 2 * chars_.capacity(), std::size_t{128}}));
  }
  // The reserve may have moved the buffer, so views into it are rebuilt from their offsets. The
  // room for both texts is already there, so appending a can't invalidate b.
  if (a_inside) a = {chars_.data() + a_at, a.size()};
  if (b_inside) b = {chars_.data() + b_at, b.size()};
  chars_.append(a);
  chars_.append(b);
  return start;
}

// The index must keep slots_ sorted by key. With 4 chars stored, key "ab" and value "xyz" give the
// slot {4, 2, 6, 3}.
void TextMap::insert_at(std::size_t index, std::string_view key, std::string_view value) {
  if (slots_.size() == slots_.capacity()) slots_.reserve(std::max<std::size_t>(8, 2 * slots_.size()));
  const std::size_t at = append(key, value);
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(index),
                Slot{at, key.size(), at + key.size(), value.size()});
}

void TextMap::assign_at(std::size_t index, std::string_view value) {
  Slot& s = slots_[index];
  if (value.size() <= s.value_size) {
    // In place; the text may overlap the old value.
    std::char_traits<char>::move(chars_.data() + s.value_at, value.data(), value.size());
    // The tail of the old value becomes dead space: replacing "abcde" with "xy" adds 3. Nothing is
    // packed on this path, so the buffer stays where it is.
    unused_ += s.value_size - value.size();
    s.value_size = value.size();
    return;
  }
  const std::size_t at = append(value, {});
  Slot& moved = slots_[index];
  // The old value counts as dead only now, with its former size, before the slot is pointed at the
  // new text.
  unused_ += moved.value_size;
  moved.value_at = at;
  moved.value_size = value.size();
  maybe_pack();
}

bool TextMap::insert_or_assign(std::string_view key, std::string_view value) {
  // Maps are mostly built in key order: then the entry goes last, after one comparison.
  if (slots_.empty() || key_of(slots_.back()) < key) {
    insert_at(slots_.size(), key, value);
    return true;
  }
  const std::size_t i = lower_bound(key);
  if (i < slots_.size() && key_of(slots_[i]) == key) {
    assign_at(i, value);
    return false;
  }
  insert_at(i, key, value);
  return true;
}

bool TextMap::insert(std::string_view key, std::string_view value) {
  return emplace(key, value).second;
}

std::pair<TextMap::const_iterator, bool> TextMap::emplace(std::string_view key,
                                                          std::string_view value) {
  std::size_t i = slots_.size();
  // If the last key is not below the new one, a search finds either the equal key, whose value is
  // left alone, or the place to insert.
  if (!slots_.empty() && !(key_of(slots_.back()) < key)) {
    i = lower_bound(key);
    if (i < slots_.size() && key_of(slots_[i]) == key)
      return {const_iterator(slots_.data() + i, chars_.data()), false};
  }
  insert_at(i, key, value);
  return {const_iterator(slots_.data() + i, chars_.data()), true};
}

void TextMap::Builder::put(std::string_view key, std::string_view value) {
  std::vector<Slot>& slots = map_.slots_;
  if (sorted_ == slots.size()) {
    if (slots.empty() || map_.key_of(slots.back()) < key) {
      map_.insert_at(slots.size(), key, value);
      ++sorted_;
      return;
    }
    if (map_.key_of(slots.back()) == key) {
      map_.assign_at(slots.size() - 1, value);
      return;
    }
  }
  map_.insert_at(slots.size(), key, value);
  // Repeated names would pile up until the end: the entries are put in order again whenever
  // those after the ordered ones are as many as these, which bounds them by the distinct names
  // and keeps the whole cost n log n.
  if (slots.size() >= 2 * sorted_ + 1024) settle();
}

void TextMap::Builder::settle() {
  std::vector<Slot>& slots = map_.slots_;
  if (sorted_ == slots.size()) return;
  const char* chars = map_.chars_.data();
  auto key = [chars](const Slot& s) { return std::string_view(chars + s.key_at, s.key_size); };
  auto less = [&](const Slot& a, const Slot& b) { return key(a) < key(b); };
  // Both steps are stable, so that of equal names the one given last stays last.
  const auto middle = slots.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::stable_sort(middle, slots.end(), less);
  std::inplace_merge(slots.begin(), middle, slots.end(), less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i + 1 < slots.size() && key(slots[i]) == key(slots[i + 1])) {
      map_.unused_ += slots[i].key_size + slots[i].value_size;
      continue;
    }
    slots[kept++] = slots[i];
  }
  slots.resize(kept);
  map_.maybe_pack();
  sorted_ = kept;
}

TextMap TextMap::Builder::finish() {
  settle();
  sorted_ = 0;
  return std::move(map_);
}

TextMap::size_type TextMap::erase(std::string_view key) {
  const auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

TextMap::const_iterator TextMap::erase(const_iterator position) {
  const auto index = static_cast<std::size_t>(position.slot_ - slots_.data());
  unused_ += slots_[index].key_size + slots_[index].value_size;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
  maybe_pack();
  // Built from fresh pointers, because packing may have replaced the buffer. It refers to the
  // entry after the erased one, or to the end.
  return {slots_.data() + index, chars_.data()};
}

void TextMap::reserve(std::size_t entries, std::size_t chars) {
  slots_.reserve(slots_.size() + entries);
  chars_.reserve(chars_.size() + chars);
}

void TextMap::maybe_pack() {
  if (slots_.empty()) {
    chars_.clear();
    unused_ = 0;
    return;
  }
  // Packing waits for at least 4096 dead chars that make up half the buffer, so its cost is spread
  // over many changes. With 4096 dead, a buffer of 8192 is packed and one of 10000 is not.
  if (unused_ < 4096 || unused_ < chars_.size() / 2) return;
  std::string packed;
  packed.reserve(chars_.size() - unused_);
  for (Slot& s : slots_) {
    const std::size_t at = packed.size();
    // Offsets are updated only after both copies, since the copies read from the old positions.
    packed.append(chars_, s.key_at, s.key_size);
    packed.append(chars_, s.value_at, s.value_size);
    s.key_at = at;
    s.value_at = at + s.key_size;
  }
  chars_ = std::move(packed);
  unused_ = 0;
}

// Both slot lists are sorted, so equal maps have equal entries at the same index, whatever the
// order of their text in the buffers.
bool operator==(const TextMap& a, const TextMap& b) {
  if (a.slots_.size() != b.slots_.size()) return false;
  for (std::size_t i = 0; i < a.slots_.size(); ++i) {
    if (a.entry(a.slots_[i]) != b.entry(b.slots_[i])) return false;
  }
  return true;
}

}  // namespace kvt_common
