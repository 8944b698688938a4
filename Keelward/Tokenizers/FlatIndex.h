/*
 * Stores values under 64-bit keys in a single power-of-two array with linear probing, where the
 * all-ones key marks an empty slot. set grows the array before the load would pass one half. That
 * keeps an empty slot free to end every probe in set and find. There is no removal, and reserve
 * only pre-sizes.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keelward {

// A map from 64-bit keys (never all ones) to small values, with open addressing: one
// probe sequence in one array, for hot lookups of the models.
template <class V>
class FlatIndex {
public:
  void reserve(std::size_t n) {
    std::size_t size = 16;
    while (size < n * 2) size <<= 1;
    if (size > slots_.size()) rehash(size);
  }

  void set(uint64_t key, V value) {
    // Checked even when the key already exists, so an update can also double the array.
    if ((used_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return;
      }
      if (slots_[i].key == kEmpty) {
        slots_[i] = {key, value};
        ++used_;
        return;
      }
    }
  }

  const V* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t key = kEmpty;
    V value{};
  };

  // The mask keeps only the low bits, so the key's high bits are mixed down into them.
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    used_ = 0;
    // Reinserting through set cannot start another rehash, since the new size is at least twice
    // the old one.
    for (const Slot& s : old)
      if (s.key != kEmpty) set(s.key, s.value);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

} // namespace keelward
