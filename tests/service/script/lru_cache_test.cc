#include "service/script/internal/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svc::script::internal {
namespace {

// The keys the cache holds, for a list of keys to probe; Find refreshes what
// it hits, so probes go from the oldest expected survivor to the newest.
std::vector<std::string> Held(LruCache<int>& cache, const std::vector<std::string>& keys) {
  std::vector<std::string> held;
  for (const auto& k : keys) {
    if (cache.Find(k)) held.push_back(k);
  }
  return held;
}

TEST(LruCache, ForgetsTheLeastRecentlyUsedFirst) {
  LruCache<int> cache(3, 100);
  cache.Put("a", 1, 1);
  cache.Put("b", 2, 1);
  cache.Put("c", 3, 1);
  ASSERT_NE(cache.Find("a"), nullptr);  // a is now the most recent
  cache.Put("d", 4, 1);                 // so b goes
  EXPECT_EQ(Held(cache, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(*cache.Find("d"), 4);
  EXPECT_EQ(cache.Size(), 3u);
}

TEST(LruCache, CostLimitAndReplacement) {
  LruCache<int> cache(10, 10);
  cache.Put("a", 1, 4);
  cache.Put("b", 2, 4);
  cache.Put("c", 3, 4);  // 12 > 10: a goes
  EXPECT_EQ(Held(cache, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cache.Cost(), 8u);

  cache.Put("b", 20, 2);  // replaced in place of the old entry, cost and all
  EXPECT_EQ(*cache.Find("b"), 20);
  EXPECT_EQ(cache.Cost(), 6u);

  cache.Put("huge", 5, 11);  // over the limit on its own: not kept, nothing evicted
  EXPECT_EQ(cache.Find("huge"), nullptr);
  EXPECT_EQ(Held(cache, {"c", "b"}), (std::vector<std::string>{"c", "b"}));

  cache.Put("c", 30, 11);  // an oversized replacement drops the old value too
  EXPECT_EQ(cache.Find("c"), nullptr);
  EXPECT_EQ(cache.Cost(), 2u);
}

}  // namespace
}  // namespace svc::script::internal
