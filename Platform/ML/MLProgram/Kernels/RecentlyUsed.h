#pragma once
// A cache of at most `capacity` entries that, when full, drops the one used least
// recently. Not locked: its owner holds its own lock around every call. Values are meant
// to be shared pointers: whoever took one keeps it alive after the cache drops it, and
// what is dropped is handed back so that the owner can let it go after unlocking.
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace platform::ml::mlprogram {

template <class Key, class Value>
class RecentlyUsed {
public:
    explicit RecentlyUsed(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }

    // The value kept for `key`, now the most recently used; nothing when none is kept.
    std::optional<Value> find(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    struct Inserted {
        Value value;                   // the value kept for the key (an earlier one wins)
        std::optional<Value> dropped;  // the least recently used value, when it made room
    };
    // Keeps `value` for `key` unless a value is kept for it already (made meanwhile by
    // another thread), which is then kept and returned instead.
    Inserted insert(const Key& key, Value value) {
        if (auto kept = find(key)) return {std::move(*kept), std::nullopt};
        Inserted result{value, std::nullopt};
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        if (index_.size() > capacity_) {
            auto last = std::prev(order_.end());
            result.dropped = std::move(last->second);
            index_.erase(last->first);
            order_.erase(last);
        }
        return result;
    }

private:
    std::size_t capacity_;
    std::list<std::pair<Key, Value>> order_;  // most recently used first
    std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
};

}  // namespace platform::ml::mlprogram
