// A map of texts by name, kept in name order: the settings maps of the configuration records and
// the settings a client sends. Settings maps are read and copied far more often than changed,
// and one message can carry hundreds of entries, so every name and value lives in one character
// buffer and the entries are a sorted array of places in it: building, copying or dropping a
// map costs a few allocations however many entries it holds.
//
// Entries read as pairs of views (`first` the name, `second` the value); a view stays valid
// until the map is next changed. A changed or removed entry leaves its old text in the buffer
// until the unused part outgrows the used one, when the buffer is packed again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt_common {

class TextMap {
  struct Slot {
    std::size_t key_at;
    std::size_t key_size;
    std::size_t value_at;
    std::size_t value_size;
  };

 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const {
      return {{chars_ + slot_->key_at, slot_->key_size}, {chars_ + slot_->value_at, slot_->value_size}};
    }
    pointer operator->() const { return {**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { ++slot_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++slot_; return old; }
    const_iterator& operator--() { --slot_; return *this; }
    const_iterator operator--(int) { auto old = *this; --slot_; return old; }
    const_iterator& operator+=(difference_type n) { slot_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { slot_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.slot_ - b.slot_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.slot_ == b.slot_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.slot_ <=> b.slot_; }

   private:
    friend class TextMap;
    const_iterator(const Slot* slot, const char* chars) : slot_(slot), chars_(chars) {}
    const Slot* slot_ = nullptr;
    const char* chars_ = nullptr;
  };
  using iterator = const_iterator;

  TextMap() = default;
  // Like a braced list of a standard map: of repeated names the first is kept.
  TextMap(std::initializer_list<value_type> entries);
  TextMap(const TextMap&) = default;
  TextMap& operator=(const TextMap&) = default;
  TextMap(TextMap&& other) noexcept
      : slots_(std::move(other.slots_)), chars_(std::move(other.chars_)),
        unused_(std::exchange(other.unused_, 0)) {
    other.slots_.clear();
    other.chars_.clear();
  }
  TextMap& operator=(TextMap&& other) noexcept {
    slots_ = std::move(other.slots_);
    chars_ = std::move(other.chars_);
    unused_ = std::exchange(other.unused_, 0);
    other.slots_.clear();
    other.chars_.clear();
    return *this;
  }

  bool empty() const noexcept { return slots_.empty(); }
  size_type size() const noexcept { return slots_.size(); }
  const_iterator begin() const noexcept { return {slots_.data(), chars_.data()}; }
  const_iterator end() const noexcept { return {slots_.data() + slots_.size(), chars_.data()}; }

  const_iterator find(std::string_view key) const {
    const std::size_t i = lower_bound(key);
    if (i == slots_.size() || key_of(slots_[i]) != key) return end();
    return {slots_.data() + i, chars_.data()};
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value of `key`; throws std::out_of_range when absent.
  std::string_view at(std::string_view key) const;

  // Sets `key` to `value`; true when the key was new.
  bool insert_or_assign(std::string_view key, std::string_view value);
  // Adds `key` with `value` unless the key is present; true when added.
  bool insert(std::string_view key, std::string_view value);
  std::pair<const_iterator, bool> emplace(std::string_view key, std::string_view value);
  size_type erase(std::string_view key);
  const_iterator erase(const_iterator position);
  // Removes every entry for which `remove(entry)` is true; gives how many went.
  template <class Predicate>
  size_type erase_if(Predicate remove) {
    std::size_t kept = 0;
    const std::size_t before = slots_.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (remove(entry(slots_[i]))) {
        unused_ += slots_[i].key_size + slots_[i].value_size;
      } else {
        slots_[kept++] = slots_[i];
      }
    }
    slots_.resize(kept);
    maybe_pack();
    return before - kept;
  }
  void clear() noexcept {
    slots_.clear();
    chars_.clear();
    unused_ = 0;
  }
  // Room for `entries` more entries with `chars` more characters of names and values.
  void reserve(std::size_t entries, std::size_t chars);

  friend bool operator==(const TextMap& a, const TextMap& b);

  class Builder;

 private:
  value_type entry(const Slot& s) const {
    return {{chars_.data() + s.key_at, s.key_size}, {chars_.data() + s.value_at, s.value_size}};
  }
  std::string_view key_of(const Slot& s) const { return {chars_.data() + s.key_at, s.key_size}; }
  // The first slot whose key is not less than `key`.
  std::size_t lower_bound(std::string_view key) const {
    const char* chars = chars_.data();
    const Slot* slots = slots_.data();
    std::size_t first = 0;
    std::size_t count = slots_.size();
    while (count > 0) {
      const std::size_t half = count / 2;
      const Slot& s = slots[first + half];
      if (std::string_view(chars + s.key_at, s.key_size) < key) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first;
  }
  // Appends `a` then `b` to the buffer (either may lie in it); gives where `a` starts.
  std::size_t append(std::string_view a, std::string_view b);
  void assign_at(std::size_t index, std::string_view value);
  void insert_at(std::size_t index, std::string_view key, std::string_view value);
  void maybe_pack();

  std::vector<Slot> slots_;  // in key order
  std::string chars_;
  std::size_t unused_ = 0;  // characters of `chars_` no slot refers to
};

// Builds a map from entries in the order a text gives them, whatever that order: entries that
// do not come after the last one are put in place once, by one sort at the end, instead of each
// moving the entries after it. The map is the one `insert_or_assign` of every entry in turn
// would give: of repeated names the last value is kept.
class TextMap::Builder {
 public:
  void put(std::string_view key, std::string_view value);
  // The map; the builder is left empty.
  TextMap finish();

 private:
  // Puts the entries in order and drops all but the last of each name.
  void settle();

  TextMap map_;
  std::size_t sorted_ = 0;  // the first entries, in order and each name once
};

}  // namespace kvt_common
