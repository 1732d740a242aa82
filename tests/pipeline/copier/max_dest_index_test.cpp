/*
 * Checks that max_dest_index searches the targets of all copy operations and gives the highest
 * destination index, or nullopt for an empty plan.
 */
#include <gtest/gtest.h>

#include "pipeline/copier/writer_pool.h"
#include "pipeline/copy_plan.h"

namespace quarvelline {
namespace {

CopyOp op_with(std::vector<std::size_t> dest_indexes) {
  CopyOp op;
  for (std::size_t index : dest_indexes) op.targets.push_back(CopyTarget{.destination = "/d/x", .dest_index = index});
  return op;
}

TEST(MaxDestIndex, IsTheLargestIndexOfAnyTarget) {
  EXPECT_EQ(max_dest_index({}), std::nullopt);
  EXPECT_EQ(max_dest_index({op_with({0})}), std::optional<std::uint64_t>(0));
  EXPECT_EQ(max_dest_index({op_with({0, 2}), op_with({1})}), std::optional<std::uint64_t>(2));
  // The 5 is the second target of the middle operation, so looking only at first targets or at the
  // last operation would give 4.
  EXPECT_EQ(max_dest_index({op_with({3}), op_with({0, 5}), op_with({4})}), std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace quarvelline
