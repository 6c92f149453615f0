// IdList holds one id inline and the rest on the heap; copies and moves across that boundary are
// where such a list goes wrong.
#include "sources/serato/id_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tavelo::serato {
namespace {

TEST(IdList, GrowsCopiesAndMovesAcrossItsInlineId) {
    IdList one{7};
    EXPECT_EQ(one, (std::vector<std::int64_t>{7}));
    IdList many;
    for (std::int64_t i = 1; i <= 9; ++i) many.push_back(i * 10);
    EXPECT_EQ(many, (std::vector<std::int64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));

    IdList copy = many;  // a deep copy: changing one leaves the other
    copy.push_back(100);
    EXPECT_EQ(many.size(), 9u);
    EXPECT_EQ(copy.size(), 10u);

    IdList moved = std::move(copy);
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved[9], 100);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty and usable
    copy.push_back(1);
    EXPECT_EQ(copy, (std::vector<std::int64_t>{1}));

    one = many;  // inline to heap
    EXPECT_EQ(one, many);
    many = IdList{3};  // heap to inline
    EXPECT_EQ(many, (std::vector<std::int64_t>{3}));
    const IdList& same = one;
    one = same;  // assigning a list to itself keeps its ids
    EXPECT_EQ(one.size(), 9u);
    one.clear();
    EXPECT_TRUE(one.empty());
    EXPECT_EQ(IdList{}, (std::vector<std::int64_t>{}));
    EXPECT_FALSE(IdList{1} == (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace tavelo::serato
