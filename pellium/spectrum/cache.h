#pragma once
// A bounded cache of whole results, the least recently used dropped first,
// never cleared. Colour tables take a tenth of a second or more to build, so
// every maker keeps its results here; going back to a display or hue model
// already seen costs one lookup. Values are shared, immutable results (so a
// caller holding one keeps it alive after it is dropped here).
//
// Lookups are safe from any thread. A build runs outside the lock; when two
// threads build one key at once, the first result stored wins and both get
// it, so equal keys always give the same object. A build that throws stores
// nothing.

#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace pellium {

template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  template <class Build>
  Value get(const Key& key, Build build) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = find(key); it != items_.end()) {
        items_.splice(items_.begin(), items_, it);
        return items_.front().second;
      }
    }
    Value made = build();
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = find(key); it != items_.end()) {
      items_.splice(items_.begin(), items_, it);
      return items_.front().second;
    }
    items_.emplace_front(key, std::move(made));
    if (items_.size() > capacity_) items_.pop_back();
    return items_.front().second;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  using Items = std::list<std::pair<Key, Value>>;
  typename Items::iterator find(const Key& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) return it;
    return items_.end();
  }

  std::size_t capacity_;
  mutable std::mutex mutex_;
  Items items_;  // most recently used first
};

}  // namespace pellium
