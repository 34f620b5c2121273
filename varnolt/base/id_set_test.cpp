// The id set: every id kept whole, whatever its shape and its hash.
#include "varnolt/base/internal/id_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnolt/base/format.hpp"

namespace varnolt {
namespace {

// Two ids whose hashes agree in every bit are still two ids: a clash can
// never make an id look seen before.
TEST(IdSet, IdsSharingAHashAreBothKept) {
  const std::vector<std::string> ids = {"a", "b", "0123456789abcdef0123456789abcdef",
                                        "01234567-89ab-cdef-0123-456789abcdef"};
  // Each id's own key, with the hash of the first.
  std::vector<IdSet::Key> keys;
  for (const auto& id : ids) keys.emplace_back(id);
  for (auto& key : keys) key = IdSet::Key::WithHash(key, keys.front().Hash());
  IdSet set;
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(set.Insert(keys[i])) << ids[i];
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_FALSE(set.Insert(keys[i])) << ids[i];
  EXPECT_EQ(set.Size(), ids.size());
}

// Every shape the arena packs or keeps as it is, through many growths:
// each id in once, and told from its look-alikes (other letter case, one
// digit more or less, a dash moved).
TEST(IdSet, KeepsEveryShapeOfIdThroughGrowth) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) {
    const std::string hex = Sprintf("%032x", i * 2654435761ULL);
    ids.push_back(hex);  // packed, two digits a byte
    ids.push_back(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                  hex.substr(16, 4) + "-" + hex.substr(20, 12));  // a UUID, 16 bytes
    ids.push_back(hex.substr(1));                                 // odd: kept as it is
    ids.push_back("ID-" + std::to_string(i));                     // kept as it is
  }
  ids.push_back("0123456789ABCDEF0123456789ABCDEF");  // upper case is not packed
  ids.push_back("0123456789abcdef0123456789abcdef");
  ids.push_back("0123456-789ab-cdef-0123-456789abcdef");
  ids.push_back(std::string(70000, 'x'));  // longer than a block of the arena
  ids.push_back(std::string(69999, 'x'));
  IdSet set;
  for (const auto& id : ids) ASSERT_TRUE(set.Insert(IdSet::Key(id))) << id.substr(0, 40);
  for (const auto& id : ids) ASSERT_FALSE(set.Insert(IdSet::Key(id))) << id.substr(0, 40);
  EXPECT_EQ(set.Size(), ids.size());
}

}  // namespace
}  // namespace varnolt
