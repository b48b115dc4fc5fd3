/*
 * Tests support::Handle, which calls its release function on the held value when the handle is
 * destroyed, reset, or replaced by move-assignment, but not when the value equals the empty value.
 * Every release is appended to the global released vector, which SetUp clears, so each test can
 * check exactly which values were released and in what order.
 */
#include "support/handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The order of values here is the order in which they were released.
std::vector<int> released;

void release_int(int* value) {
    released.push_back(*value);
}

using IntHandle = support::Handle<int*, release_int>;

void release_number(int value) {
    released.push_back(value);
}

// As a POSIX file descriptor is owned: 0 is a value like any other, -1 is none.
using NumberHandle = support::Handle<int, release_number, -1>;

class HandleTest : public ::testing::Test {
  protected:
    void SetUp() override { released.clear(); }
    int a = 1, b = 2;
};

TEST_F(HandleTest, ReleasesOnceWhenDestroyed) {
    {
        IntHandle h(&a);
        EXPECT_EQ(h.get(), &a);
        EXPECT_TRUE(h);
    }
    EXPECT_EQ(released, std::vector<int>{1});
}

TEST_F(HandleTest, EmptyHandleReleasesNothing) {
    {
        IntHandle h;
        EXPECT_FALSE(h);
        // nullptr is the empty value of a pointer handle, so this handle owns nothing either.
        IntHandle n(nullptr);
    }
    EXPECT_TRUE(released.empty());
}

TEST_F(HandleTest, MoveTransfersOwnership) {
    IntHandle first(&a);
    IntHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(released.empty());
    IntHandle third(&b);
    third = std::move(second);  // b is released, a now owned by third
    EXPECT_EQ(released, std::vector<int>{2});
    // Self-move-assignment must keep the held pointer and release nothing.
    third = std::move(third);
    EXPECT_EQ(third.get(), &a);
    third.reset();
    EXPECT_EQ(released, (std::vector<int>{2, 1}));
}

TEST_F(HandleTest, ReleaseGivesUpOwnershipAndOutReleasesFirst) {
    IntHandle h(&a);
    EXPECT_EQ(h.release(), &a);
    h.reset(&b);
    // out() releases b at once and returns the slot. Writing through the slot gives the handle a
    // new value that it then owns.
    int** slot = h.out();
    EXPECT_EQ(released, std::vector<int>{2});
    *slot = &a;
    EXPECT_EQ(h.get(), &a);
}

TEST_F(HandleTest, GivenEmptyValueOwnsNothingAndTheDefaultIsAValue) {
    {
        // -1 is the empty value given as the third template argument, so a default handle holds -1
        // and owns nothing.
        NumberHandle none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), -1);
        NumberHandle zero(0);
        EXPECT_TRUE(zero);
        NumberHandle moved(std::move(zero));
        EXPECT_FALSE(zero);
        EXPECT_EQ(zero.get(), -1);
        NumberHandle three(3);
        EXPECT_EQ(three.release(), 3);
        EXPECT_FALSE(three);
        three.reset(4);
        three.reset();
        EXPECT_EQ(released, std::vector<int>{4});
        *three.out() = 5;
    }
    // Handles are destroyed in reverse order: three releases 5, then moved releases 0. zero and
    // none hold -1 and release nothing.
    EXPECT_EQ(released, (std::vector<int>{4, 5, 0}));
}

}  // namespace
