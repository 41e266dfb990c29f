// A bounded map from text keys to values that forgets the least recently used
// entries first. Bounded twice: by the number of entries and by their total
// cost (a size the caller states for each entry, such as the bytes of its
// key). An entry whose cost alone is over the cost limit is not kept at all.
//
// Not thread-safe: each owner keeps its own (the script engine keeps one per
// thread).
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace svc::script::internal {

template <typename V>
class LruCache {
 public:
  LruCache(size_t maxEntries, size_t maxCost) : maxEntries_(maxEntries), maxCost_(maxCost) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value for key, now the most recently used; nullptr when absent. The
  // pointer stays valid until the next Put or Clear.
  V* Find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->Value;
  }

  // Keeps value under key as the most recently used entry, replacing one
  // already there, then forgets the least recently used entries until both
  // limits hold again.
  void Put(std::string key, V value, size_t cost) {
    if (auto it = index_.find(key); it != index_.end()) Erase(it->second);
    if (cost > maxCost_ || maxEntries_ == 0) return;
    entries_.push_front(Entry{std::move(key), std::move(value), cost});
    index_.emplace(entries_.front().Key, entries_.begin());
    cost_ += cost;
    while (entries_.size() > maxEntries_ || cost_ > maxCost_) Erase(std::prev(entries_.end()));
  }

  void Clear() {
    index_.clear();
    entries_.clear();
    cost_ = 0;
  }

  size_t Size() const { return entries_.size(); }
  size_t Cost() const { return cost_; }

 private:
  struct Entry {
    std::string Key;
    V Value;
    size_t Cost = 0;
  };
  using Iterator = typename std::list<Entry>::iterator;

  void Erase(Iterator it) {
    cost_ -= it->Cost;
    index_.erase(std::string_view(it->Key));
    entries_.erase(it);
  }

  const size_t maxEntries_;
  const size_t maxCost_;
  // Most recently used first. The index's keys view the entries' own keys,
  // which a std::list never moves.
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, Iterator> index_;
  size_t cost_ = 0;
};

}  // namespace svc::script::internal
