#include "service/redisdb/internal/mode.h"

#include <gtest/gtest.h>

#include "service/redisdb/internal/cluster_client.h"

namespace svc::redisdb {
namespace {

TEST(ModeTest, UnicodeUpperCaseSelectsCluster) {
  struct Case {
    const char* type;
    bool cluster;
  } cases[] = {
      {"cluster", true},        {"Cluster", true},
      {"CLUSTER", true},        {"clu\u017Fter", true},  // long s upper-cases to S
      {"CLU\uFB05ER", true},                             // long s t ligature upper-cases to ST
      {"clu\uFB06er", true},                             // s t ligature
      {"CLUSTER ", false},      {" cluster", false},
      {"single", false},        {"", false},
      {"CLUSTERS", false},      {"clu\u00DFter", false},  // sharp s becomes SS
      {"\u0131cluster", false},                           // dotless i becomes I
      {"clust\u00E9r", false},  {"clu\xFFster", false},   // not UTF-8
      {"clu\xC5", false},                                 // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClusterType(c.type), c.cluster) << "type \"" << c.type << "\"";
  }
}

TEST(ModeTest, KeySlotIsCrc16WithHashTags) {
  // Reference values of the cluster's key hashing.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % 16384);
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot(""), 0);
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("a{user1000}b{x}"), KeySlot("user1000"));
  // An empty tag hashes the whole key; an unclosed brace is no tag (the
  // cluster test compares such keys with the server's own CLUSTER KEYSLOT).
  EXPECT_NE(KeySlot("{}user"), KeySlot(""));
  EXPECT_NE(KeySlot("{user"), KeySlot("user"));
}

}  // namespace
}  // namespace svc::redisdb
