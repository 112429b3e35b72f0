// InflateRect and IntersectRect with the window system's semantics, and
// edges that stop at the 32-bit limits instead of wrapping.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>

#include "host/Rect.h"

namespace host {
// This and PrintTo stand in RECT's own namespace so that GoogleTest's templates find them by
// argument-dependent lookup; in the unnamed namespace below they would not be found.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
void PrintTo(const RECT& r, std::ostream* out) {
  *out << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}
}  // namespace host

namespace {

using host::RECT;

// The amounts apply to each side, so a width grows by twice dx: 10..11 with dx 50 becomes -40..61,
// from 1 to 101 wide.
struct InflateCase {
  RECT rect;
  int dx, dy;
  RECT expected;
  const char* about;
};

void PrintTo(const InflateCase& c, std::ostream* out) { *out << c.about; }

class Inflate : public ::testing::TestWithParam<InflateCase> {};

// The call must report success even when the result is inverted or was stopped at a limit; neither
// counts as an error.
TEST_P(Inflate, MovesEveryEdgeOutward) {
  const InflateCase& c = GetParam();
  RECT rect = c.rect;
  EXPECT_TRUE(host::InflateRect(&rect, c.dx, c.dy));
  EXPECT_EQ(rect, c.expected) << c.about;
}

// In the limit cases the plain sum leaves the int range: INT_MIN + 10 - 50 lies 40 below INT_MIN
// and must stop there. With an amount of INT_MIN, even negating it would overflow an int, so the
// edges need wider arithmetic or a check beforehand.
INSTANTIATE_TEST_SUITE_P(
    Cases, Inflate,
    ::testing::Values(InflateCase{{10, 20, 11, 21}, 50, 50, {-40, -30, 61, 71}, "a seed pixel grows into its region"},
                      InflateCase{{0, 0, 10, 10}, -2, 3, {2, -3, 8, 13}, "a negative amount shrinks"},
                      InflateCase{{0, 0, 2, 2}, -5, 0, {5, 0, -3, 2}, "shrinking past empty inverts the edges"},
                      InflateCase{{INT_MIN + 10, INT_MIN, INT_MAX - 10, INT_MAX},
                                  50,
                                  50,
                                  {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
                                  "edges stop at the limits, never wrap"},
                      InflateCase{{INT_MAX, INT_MAX, INT_MIN, INT_MIN},
                                  INT_MIN,
                                  INT_MIN,
                                  {INT_MAX, INT_MAX, INT_MIN, INT_MIN},
                                  "the most negative amount also stops"}));

TEST(InflateRect, RefusesANullRectangle) { EXPECT_FALSE(host::InflateRect(nullptr, 1, 1)); }

// When nonEmpty is false, expected is all zeros, since an empty result is written and not merely
// reported.
struct IntersectCase {
  RECT a, b;
  bool nonEmpty;
  RECT expected;
  const char* about;
};

void PrintTo(const IntersectCase& c, std::ostream* out) { *out << c.about; }

class Intersect : public ::testing::TestWithParam<IntersectCase> {};

// The destination starts with sevens, a value no case expects, so a call that fails to write it
// shows up.
TEST_P(Intersect, WritesTheCommonPartOrZeros) {
  const IntersectCase& c = GetParam();
  RECT destination{7, 7, 7, 7};
  EXPECT_EQ(host::IntersectRect(&destination, &c.a, &c.b) != 0, c.nonEmpty) << c.about;
  EXPECT_EQ(destination, c.expected) << c.about;
  // In place, as the correction pass uses it.
  RECT inPlace = c.a;
  // Here the destination is also the first source. An implementation that stored an edge before it
  // had read all it needs from that source would compute from half-changed values.
  EXPECT_EQ(host::IntersectRect(&inPlace, &inPlace, &c.b) != 0, c.nonEmpty) << c.about;
  EXPECT_EQ(inPlace, c.expected) << c.about << " (in place)";
}

// The common part takes the larger left and top and the smaller right and bottom: 590..691 against
// 0..640 gives 590..640. Right and bottom are exclusive, so 0..5 and 5..10 meet at 5 and share
// nothing, and the inverted 8..2 yields left 8, right 2, which counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Intersect,
    ::testing::Values(
        IntersectCase{{-40, -30, 61, 71}, {0, 0, 640, 480}, true, {0, 0, 61, 71}, "clipped at the corner"},
        IntersectCase{{590, 430, 691, 531}, {0, 0, 640, 480}, true, {590, 430, 640, 480}, "clipped at the far corner"},
        IntersectCase{{2, 3, 4, 5}, {0, 0, 10, 10}, true, {2, 3, 4, 5}, "contained"},
        IntersectCase{{0, 0, 5, 5}, {5, 0, 10, 5}, false, {0, 0, 0, 0}, "touching edges share nothing"},
        IntersectCase{{0, 0, 5, 5}, {20, 20, 30, 30}, false, {0, 0, 0, 0}, "disjoint"},
        IntersectCase{{3, 3, 3, 9}, {0, 0, 10, 10}, false, {0, 0, 0, 0}, "an empty source"},
        IntersectCase{{8, 8, 2, 2}, {0, 0, 10, 10}, false, {0, 0, 0, 0}, "an inverted source"}));

// A null argument leaves the destination as it was, unlike an empty intersection, which sets it to
// zeros.
TEST(IntersectRect, RefusesNullArguments) {
  RECT a{0, 0, 5, 5}, destination{1, 2, 3, 4};
  EXPECT_FALSE(host::IntersectRect(&destination, &a, nullptr));
  EXPECT_FALSE(host::IntersectRect(&destination, nullptr, &a));
  EXPECT_FALSE(host::IntersectRect(nullptr, &a, &a));
  EXPECT_EQ(destination, (RECT{1, 2, 3, 4}));
}

}  // namespace
