// Parameter text: the writer, the reader, the SetParams return rule, and the
// number formatting and parsing beneath them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "redeye/EyePoint.h"
#include "shell/ParamText.h"
#include "shell/RedEyeFilter.h"

namespace {

using redeye::EyePoint;

// Stored low byte first: 0x52 is 'R', 0x45 'E', 0x44 'D' and 0x45 'E', so the text opens with
// "REDE".
constexpr uint32_t kRede = 0x45444552;
const float kInfinity = std::numeric_limits<float>::infinity();

// Copies the bits through memcpy because reading a float through an integer pointer would be
// undefined behaviour. Tests compare these bits where == is too weak: -0 equals 0 under ==, and a
// NaN equals nothing.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t DoubleBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The inverse of FloatBits. It lets a random integer stand for a float, so infinities, NaNs and
// subnormals turn up as well as ordinary values.
float FloatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double DoubleFromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Equal as stored: the same bits, so -0 differs from 0 and NaNs compare.
bool SameFloat(float a, float b) { return FloatBits(a) == FloatBits(b); }

// Copies the written text into a string and frees the buffer here, so callers own nothing. A null
// result becomes "<null>", which matches no expected entry and shows up readably in a failure
// message instead of crashing the string constructor.
std::string Written(const std::vector<EyePoint>& points, uint32_t typeCode = kRede) {
  char* text = shell::WriteParamText(typeCode, points.data(), static_cast<uint32_t>(points.size()));
  if (text == nullptr) return "<null>";
  std::string result = text;
  std::free(text);
  return result;
}

struct ReadResult {
  bool accepted = false;
  std::vector<EyePoint> points;
};

// Copies what the reader hands out and then frees it. The pointer starts as null so that free does
// nothing when the reader refuses the text and leaves its outputs alone. The count is used only
// after acceptance, since a refusal gives it no meaning.
ReadResult Read(const char* text, uint32_t typeCode = kRede) {
  ReadResult result;
  EyePoint* points = nullptr;
  uint32_t count = 0;
  result.accepted = shell::ReadParamText(text, typeCode, &points, &count);
  if (result.accepted) result.points.assign(points, points + count);
  std::free(points);
  return result;
}

// ---------------------------------------------------------------- writer

struct WriterCase {
  const char* about;
  std::vector<EyePoint> points;
  const char* expected;
};

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

// Compares the whole text, so separators, decimals and the closing ';' all count. The case's
// description is printed because the test name itself carries just an index.
TEST_P(WriterTest, WritesTheEntry) {
  const WriterCase& item = GetParam();
  EXPECT_EQ(Written(item.points), item.expected) << item.about;
}

// This NaN has a clear sign bit, so negating it gives the "-nan" the writer is expected to spell
// out.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// x and y take three decimals and extra takes two, so one value can round differently by position.
// 0.0625 lies exactly between 0.062 and 0.063 and goes to the even 0.062; 0.125 as extra goes to
// 0.12 in the same way. 0.0005f is stored slightly above 0.0005 and so becomes 0.001.
INSTANTIATE_TEST_SUITE_P(Entries, WriterTest,
                         ::testing::Values(WriterCase{"no points", {}, "REDE NUM0;"},
                                           WriterCase{"two points, three and two decimals",
                                                      {{0.25f, 0.4f, 3.0f}, {0.7f, 0.35f, 3.0f}},
                                                      "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;"},
                                           WriterCase{"binary ties round to even: 0.0625 and 0.125, 0.375",
                                                      {{0.0625f, 0.375f, 0.125f}},
                                                      "REDE NUM1 PT0.062,0.375,0.12;"},
                                           WriterCase{"the exact binary value decides: 2.675f lies below 2.675",
                                                      {{0.0005f, 0.0015f, 2.675f}},
                                                      "REDE NUM1 PT0.001,0.002,2.67;"},
                                           WriterCase{"negative values and negative zero keep their sign",
                                                      {{-0.0f, -0.0001f, -3.0f}},
                                                      "REDE NUM1 PT-0.000,-0.000,-3.00;"},
                                           WriterCase{"the largest float in full, 39 digits",
                                                      {{FLT_MAX, -FLT_MAX, FLT_MAX}},
                                                      "REDE NUM1 PT340282346638528859811704183484516925440.000,"
                                                      "-340282346638528859811704183484516925440.000,"
                                                      "340282346638528859811704183484516925440.00;"},
                                           WriterCase{"the smallest subnormal rounds to zero",
                                                      {{FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-3f}},
                                                      "REDE NUM1 PT0.000,-0.000,0.00;"},
                                           WriterCase{"infinities and NaNs in letters",
                                                      {{kInfinity, -kInfinity, kNan}, {-kNan, 1.0f, 2.0f}},
                                                      "REDE NUM2 PTinf,-inf,nan PT-nan,1.000,2.00;"}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                           // GoogleTest allows just letters, digits and underscores in these
                           // names, so the free-text description cannot serve. The index counts
                           // from 0: "Case2" is the entry about binary ties.
                           return "Case" + std::to_string(info.index);
                         });

// The code is written low byte first: 0x44434241 holds 0x41, 0x42, 0x43, 0x44 from the bottom up
// and gives "ABCD".
TEST(WriterTypeCode, OpensWithTheFourCodeBytes) {
  EXPECT_EQ(Written({}, 0x54534554), "TEST NUM0;");
  EXPECT_EQ(Written({{0.5f, 0.5f, 1.0f}}, 0x44434241), "ABCD NUM1 PT0.500,0.500,1.00;");
}

// A count of 5 with no array behind it must not be followed. The writer has to treat the null
// pointer as deciding and put 0 in the text as well, or the reader would look for five items.
TEST(WriterTypeCode, NullPointsAreNoPoints) {
  char* text = shell::WriteParamText(kRede, nullptr, 5);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "REDE NUM0;");
  std::free(text);
}

// Every float bit pattern class, against the C library's own %1.3lf and %1.2lf.
TEST(FormatFixed, MatchesPrintfInTheCLocaleForRandomFloats) {
  // snprintf takes its decimal point from the locale, so the comparison means something just while
  // LC_NUMERIC is "C". A test that changed the locale and did not restore it would be caught here.
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // The fixed seed makes a failure repeatable with the same bit pattern.
  std::mt19937 random(20240611u);
  char ours[400];
  char theirs[400];
  for (int i = 0; i < 300000; ++i) {
    // Uniform bit patterns cover every exponent; the second half stays near 1.
    uint32_t bits = random();
    // The mask keeps the sign and the 23 fraction bits, and the exponent field is replaced by 118
    // to 133. With the bias of 127 that is 2^-9 to 2^6, so magnitudes run from 1/512 to just under
    // 128, where rounding to two or three decimals changes the visible digits.
    if (i % 2 == 1) bits = (bits & 0x807FFFFFu) | ((118u + random() % 16u) << 23);
    // Every finite float fits a double exactly, so widening adds no rounding of its own before the
    // two formatters are compared.
    const double value = FloatFromBits(bits);
    for (int decimals : {2, 3}) {
      // A return of 0 means the text did not fit. The longest finite float needs 39 digits, a
      // sign, a point and three decimals, 44 characters, so 400 bytes are ample.
      ASSERT_NE(shell::FormatFixed(value, decimals, ours, sizeof ours), 0u);
      std::snprintf(theirs, sizeof theirs, "%1.*f", decimals, value);
      ASSERT_STREQ(ours, theirs) << "bits " << std::hex << bits << " decimals " << decimals;
    }
  }
}

TEST(FormatFixed, MatchesPrintfAtDecimalTies) {
  char ours[400];
  char theirs[400];
  // k / 2^n with a five in the last place beyond the decimals: exact ties.
  for (int k = -4096; k <= 4096; ++k) {
    // Dividing by a power of two is exact here, so real ties occur: k = 128 gives 0.0625, a tie at
    // three decimals, and k = 256 gives 0.125, a tie at two. Negative k checks that ties are
    // settled the same way on both sides of zero.
    const double value = k / 2048.0;
    for (int decimals : {2, 3}) {
      shell::FormatFixed(value, decimals, ours, sizeof ours);
      std::snprintf(theirs, sizeof theirs, "%1.*f", decimals, value);
      ASSERT_STREQ(ours, theirs) << value;
    }
  }
}

// The size includes the terminating zero while the returned length does not. "12.500" needs 7
// bytes and is refused with 0 in a buffer of 6; "1.500" needs exactly 6 and returns 5. Infinity
// follows the same rule: "-inf" needs 5 bytes and gets 4.
TEST(FormatFixed, RefusesABufferTooSmall) {
  char buffer[6];
  EXPECT_EQ(shell::FormatFixed(12.5, 3, buffer, sizeof buffer), 0u);
  EXPECT_EQ(shell::FormatFixed(1.5, 3, buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "1.500");
  EXPECT_EQ(shell::FormatFixed(-std::numeric_limits<double>::infinity(), 3, buffer, 4), 0u);
}

// ---------------------------------------------------------------- return rule

struct ReturnCase {
  const char* about;
  const char* text;
  int expectedOffset;  // -1: null
};

// The result depends on the first ';' and what follows it, not on whether the entry is valid:
// ";REDE" gives offset 0 although it is no entry. "AB;;" gives 2, because the second ';' counts as
// text after the first.
TEST(SetParamsResult, PointsAtTheFirstSemicolonUnlessItEndsTheText) {
  const ReturnCase cases[] = {
      {"empty text", "", -1},
      {"no ';'", "REDE NUM0", -1},
      {"';' is the last character", "REDE NUM0;", -1},
      {"one character after the ';'", "REDE NUM0;x", 9},
      {"the first of two ';'", "AB;;", 2},
      {"a lone ';'", ";", -1},
      {"';' first, text after it", ";REDE", 0},
  };
  EXPECT_EQ(shell::SetParamsResult(nullptr), nullptr) << "null text";
  for (const ReturnCase& item : cases) {
    // Both sides are const char pointers, so the check below compares addresses, not characters.
    // The result must point into the very text that was passed in.
    const char* expected = item.expectedOffset < 0 ? nullptr : item.text + item.expectedOffset;
    EXPECT_EQ(shell::SetParamsResult(item.text), expected) << item.about;
  }
}

// ---------------------------------------------------------------- reader

struct ReaderCase {
  const char* about;
  const char* text;
  bool accepted;
  std::vector<EyePoint> points;  // when accepted
};

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Shared by the accepted and the rejected lists. The two early ASSERTs keep the loop from indexing
// points that were not read.
TEST_P(ReaderTest, ReadsTheEntry) {
  const ReaderCase& item = GetParam();
  const ReadResult result = Read(item.text);
  ASSERT_EQ(result.accepted, item.accepted) << item.about << ": " << item.text;
  if (!item.accepted) return;
  ASSERT_EQ(result.points.size(), item.points.size()) << item.about;
  for (std::size_t i = 0; i < item.points.size(); ++i) {
    // Bits are compared because some cases expect -0 or a NaN with a given sign, which == could
    // not check.
    EXPECT_TRUE(SameFloat(result.points[i].x, item.points[i].x)) << item.about << " x " << result.points[i].x;
    EXPECT_TRUE(SameFloat(result.points[i].y, item.points[i].y)) << item.about << " y " << result.points[i].y;
    EXPECT_TRUE(SameFloat(result.points[i].extra, item.points[i].extra))
        << item.about << " extra " << result.points[i].extra;
  }
}

// A missing extra becomes 3, while an empty one after its comma becomes 0. x and y take digits and
// a point; the last extra takes whatever atof takes, so "0x1.8p3" gives 1.5 * 8 = 12 and "abc"
// gives 0. A zero count accepts the entry whatever stands before the ';'. The count keeps its low
// 32 bits, so 4294967297 becomes 1. Near the largest float, doubles lie 2^75 apart, so an integer
// one below the halfway point already becomes the halfway double and then infinity.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, ReaderTest,
    ::testing::Values(
        ReaderCase{"the writer's two points",
                   "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;",
                   true,
                   {{0.25f, 0.4f, 3.0f}, {0.7f, 0.35f, 3.0f}}},
        ReaderCase{"extra left out before ';'", "REDE NUM1 PT0.5,0.45;", true, {{0.5f, 0.45f, 3.0f}}},
        ReaderCase{"extra left out before ' '",
                   "REDE NUM2 PT0.5,0.45 PT0.1,0.2,7;",
                   true,
                   {{0.5f, 0.45f, 3.0f}, {0.1f, 0.2f, 7.0f}}},
        ReaderCase{"text after the ';' is not read", "REDE NUM1 PT0.5,0.45;REDE NUM0;", true, {{0.5f, 0.45f, 3.0f}}},
        ReaderCase{"count of 0", "REDE NUM0;", true, {}},
        ReaderCase{"no digits after NUM: count 0", "REDE NUM;", true, {}},
        ReaderCase{"no digits, items follow: count 0 all the same", "REDE NUM PT0.5,0.5;", true, {}},
        ReaderCase{"signed zero count", "REDE NUM-0 PT0.5,0.5;", true, {}},
        ReaderCase{"blank then zero count", "REDE NUM 0;", true, {}},
        ReaderCase{"count smaller than the items: the rest is ignored",
                   "REDE NUM1 PT0.1,0.2,1 PT0.3,0.4,2;",
                   true,
                   {{0.1f, 0.2f, 1.0f}}},
        ReaderCase{"anything after the last item is ignored",
                   "REDE NUM1 PT0.1,0.2,1.5 junk here;",
                   true,
                   {{0.1f, 0.2f, 1.5f}}},
        ReaderCase{"leading zeros in the count", "REDE NUM0001 PT0.1,0.2;", true, {{0.1f, 0.2f, 3.0f}}},
        ReaderCase{"count taken modulo 2^32", "REDE NUM4294967297 PT0.1,0.2;", true, {{0.1f, 0.2f, 3.0f}}},
        ReaderCase{"\"1.2.3\" reads as 1.2", "REDE NUM1 PT1.2.3,0.5;", true, {{1.2f, 0.5f, 3.0f}}},
        ReaderCase{"empty x and y read as 0", "REDE NUM1 PT,;", true, {{0.0f, 0.0f, 3.0f}}},
        ReaderCase{"empty extra reads as 0", "REDE NUM1 PT0.5,0.5,;", true, {{0.5f, 0.5f, 0.0f}}},
        ReaderCase{"shortest items, four characters each",
                   "REDE NUM3 PT, PT, PT,;",
                   true,
                   {{0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 3.0f}}},
        ReaderCase{"more decimals than the writer gives",
                   "REDE NUM1 PT0.123456789,0.987654321,2.71828;",
                   true,
                   {{0.123456789f, 0.987654321f, 2.71828f}}},
        ReaderCase{"40 digits of x read as infinity",
                   "REDE NUM1 PT9999999999999999999999999999999999999999,0.5;",
                   true,
                   {{kInfinity, 0.5f, 3.0f}}},
        ReaderCase{"digits above the largest float, below halfway, round down to it",
                   "REDE NUM1 PT340282356779733600000000000000000000000,0.5;",
                   true,
                   {{FLT_MAX, 0.5f, 3.0f}}},
        ReaderCase{"just below halfway: the double is the halfway point, so infinity",
                   "REDE NUM1 PT340282356779733661637539395458142568447,0.5;",
                   true,
                   {{kInfinity, 0.5f, 3.0f}}},
        ReaderCase{"halfway above the largest float rounds to infinity",
                   "REDE NUM1 PT340282356779733661637539395458142568448,0.5;",
                   true,
                   {{kInfinity, 0.5f, 3.0f}}},
        ReaderCase{"atof's double, then the nearest float: double rounding kept",
                   // 1 + 2^-24 + 2^-60 rounds to 1 + 2^-24 as a double, a tie that goes to 1.
                   "REDE NUM1 PT1.0000000596046447753906250000000008673617379884035,0.5;",
                   true,
                   {{1.0f, 0.5f, 3.0f}}},
        ReaderCase{"last extra with an exponent", "REDE NUM1 PT0.1,0.1,1e2;", true, {{0.1f, 0.1f, 100.0f}}},
        ReaderCase{"last extra negative", "REDE NUM1 PT0.5,0.45,-3;", true, {{0.5f, 0.45f, -3.0f}}},
        ReaderCase{
            "last extra with blanks and a plus sign", "REDE NUM1 PT0.5,0.45, \t+2.5e1;", true, {{0.5f, 0.45f, 25.0f}}},
        ReaderCase{"last extra hexadecimal", "REDE NUM1 PT0.5,0.45,0x1.8p3;", true, {{0.5f, 0.45f, 12.0f}}},
        ReaderCase{
            "last extra hexadecimal without exponent", "REDE NUM1 PT0.5,0.45,0XaB;", true, {{0.5f, 0.45f, 171.0f}}},
        ReaderCase{"last extra infinite", "REDE NUM1 PT0.5,0.45,inf;", true, {{0.5f, 0.45f, kInfinity}}},
        ReaderCase{"last extra -Infinity", "REDE NUM1 PT0.5,0.45,-Infinity;", true, {{0.5f, 0.45f, -kInfinity}}},
        ReaderCase{"last extra NaN with a sequence",
                   "REDE NUM1 PT0.5,0.45,NaN(123);",
                   true,
                   {{0.5f, 0.45f, std::numeric_limits<float>::quiet_NaN()}}},
        ReaderCase{"last extra -nan",
                   "REDE NUM1 PT0.5,0.45,-nan;",
                   true,
                   {{0.5f, 0.45f, -std::numeric_limits<float>::quiet_NaN()}}},
        ReaderCase{
            "last extra beyond the double range", "REDE NUM1 PT0.5,0.45,-1e999;", true, {{0.5f, 0.45f, -kInfinity}}},
        ReaderCase{"last extra below the double range", "REDE NUM1 PT0.5,0.45,-1e-999;", true, {{0.5f, 0.45f, -0.0f}}},
        ReaderCase{
            "last extra not a number at all reads 0", "REDE NUM1 PT0.5,0.45,abc;", true, {{0.5f, 0.45f, 0.0f}}}));

// Several of these differ from an accepted text in one detail. "NUM 1" fails although "NUM 0"
// passes, since with a nonzero count the items must be found in their exact place. The saturated
// count is 2^63 - 1, whose low 32 bits are 4294967295, far more items than the text has. An
// exponent, a sign or "inf" is refused in an extra that another item follows, though the last
// extra may have them. The writer can produce a negative x, but the reader refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ReaderTest,
    ::testing::Values(ReaderCase{"no ';'", "REDE NUM1 PT0.5,0.45", false, {}},
                      ReaderCase{"another type code", "ABCD NUM0;", false, {}},
                      ReaderCase{"type code in small letters", "rede NUM0;", false, {}},
                      ReaderCase{"type code differing in its last letter", "REDX NUM0;", false, {}},
                      ReaderCase{"text shorter than the type code", "RE;", false, {}},
                      ReaderCase{"blank before the type code", " REDE NUM0;", false, {}},
                      ReaderCase{"no NUM after the code", "REDE PT0.5,0.5;", false, {}},
                      ReaderCase{"second blank before NUM", "REDE  NUM1 PT0.5,0.5;", false, {}},
                      ReaderCase{"second blank before PT", "REDE NUM1  PT0.5,0.5;", false, {}},
                      ReaderCase{"blank after PT", "REDE NUM1 PT 0.5,0.5;", false, {}},
                      ReaderCase{"pt in small letters", "REDE NUM1 pt0.5,0.5;", false, {}},
                      ReaderCase{"count preceded by a blank", "REDE NUM 1 PT0.5,0.5;", false, {}},
                      ReaderCase{"count with a plus sign", "REDE NUM+1 PT0.5,0.5;", false, {}},
                      ReaderCase{"count larger than the items", "REDE NUM2 PT0.5,0.5;", false, {}},
                      ReaderCase{"count far larger than the text could hold", "REDE NUM4294967295;", false, {}},
                      ReaderCase{"count saturating atol", "REDE NUM99999999999999999999999 PT0.5,0.5;", false, {}},
                      ReaderCase{"'-' before x", "REDE NUM1 PT-0.5,0.5;", false, {}},
                      ReaderCase{"'-' before y", "REDE NUM1 PT0.5,-0.5;", false, {}},
                      ReaderCase{"'+' before x", "REDE NUM1 PT+0.5,0.5;", false, {}},
                      ReaderCase{"exponent in x", "REDE NUM1 PT5e-1,0.5;", false, {}},
                      ReaderCase{"exponent in y", "REDE NUM1 PT0.5,5e-1;", false, {}},
                      ReaderCase{"hexadecimal x", "REDE NUM1 PT0x1,0.5;", false, {}},
                      ReaderCase{"x followed by a blank", "REDE NUM1 PT0.5 ,0.5;", false, {}},
                      ReaderCase{"x without its ','", "REDE NUM1 PT0.5;", false, {}},
                      ReaderCase{"y followed by another character", "REDE NUM1 PT0.5,0.5x;", false, {}},
                      ReaderCase{"infinite x in letters", "REDE NUM1 PTinf,0.5,3.00;", false, {}},
                      ReaderCase{"infinite y in letters", "REDE NUM1 PT0.5,inf,3.00;", false, {}},
                      ReaderCase{"exponent extra in an earlier item", "REDE NUM2 PT0.1,0.1,1e2 PT0.2,0.2;", false, {}},
                      ReaderCase{"negative extra in an earlier item", "REDE NUM2 PT0.5,0.45,-3 PT0.2,0.2;", false, {}},
                      ReaderCase{"infinite extra in an earlier item", "REDE NUM2 PT0.5,0.45,inf PT0.2,0.2;", false, {}},
                      ReaderCase{"NaN x", "REDE NUM1 PTnan,0.5;", false, {}}));

// The code comes from the argument: the same "REDE NUM0;" that passes with its own code fails when
// "TEST" is asked for.
TEST(ReaderTypeCode, ComparesAgainstTheGivenCode) {
  EXPECT_TRUE(Read("TEST NUM0;", 0x54534554).accepted);
  EXPECT_FALSE(Read("REDE NUM0;", 0x54534554).accepted);
  // A code byte of zero would match only past the end of the text.
  EXPECT_FALSE(Read("RE;", 0x003B4552).accepted);
}

// ---------------------------------------------------------------- storage

int allocations = 0;
// The allocation hook receives just a byte count, so the tally has to live outside it. A test sets
// the tally to 0 before using it. The storage comes from malloc.
void* CountingAllocate(std::size_t bytes) {
  ++allocations;
  return std::malloc(bytes);
}
// Counts the attempt even though it fails, so a test can tell "asked and was refused" from "did
// not ask".
void* FailingAllocate(std::size_t) {
  ++allocations;
  return nullptr;
}

// The count is checked against the text before any storage is requested. An item takes at least
// four characters, " PT,", so the distance from the count to the ';' limits how many there can be.
TEST(ReaderStorage, ImpossibleCountsAllocateNothing) {
  // In the last text the two items take 20 characters, room for at most 5 items. Measured to the
  // end of the text, past the ';', there would be 25 characters and a count of 6 would wrongly
  // seem possible.
  const char* texts[] = {
      "REDE NUM4294967295;",                 // would be 48 GiB of records
      "REDE NUM-1 PT0.5,0.5;",               // -1 taken as 2^32 - 1
      "REDE NUM6 PT0.5,0.5 PT0.5,0.5;junk",  // six items cannot fit in 20 characters
  };
  for (const char* text : texts) {
    allocations = 0;
    // A non-null marker that is compared but not dereferenced. Starting from null could not show
    // whether the reader had cleared the pointer on its way to refusing; 77 does the same job for
    // the count.
    EyePoint* points = reinterpret_cast<EyePoint*>(&allocations);
    uint32_t count = 77;
    EXPECT_FALSE(shell::ReadParamText(text, kRede, &points, &count, CountingAllocate)) << text;
    EXPECT_EQ(allocations, 0) << text;
    EXPECT_EQ(points, reinterpret_cast<EyePoint*>(&allocations)) << "outputs untouched";
    EXPECT_EQ(count, 77u);
  }
}

// The text is well formed, so the refusal can come just from the allocator. One recorded attempt
// proves the reader got as far as asking, and the unchanged count shows that outputs are set after
// storage is secured.
TEST(ReaderStorage, FailedAllocationRejectsTheEntry) {
  allocations = 0;
  EyePoint* points = nullptr;
  uint32_t count = 77;
  EXPECT_FALSE(shell::ReadParamText("REDE NUM1 PT0.5,0.5;", kRede, &points, &count, FailingAllocate));
  EXPECT_EQ(allocations, 1);
  EXPECT_EQ(points, nullptr);
  EXPECT_EQ(count, 77u);
}

// Uses the failing allocator on purpose: any request would be counted and would also refuse the
// entry. Unlike a refusal, success must overwrite both outputs, so the marker pointer becomes null
// and 77 becomes 0.
TEST(ReaderStorage, CountOfZeroAllocatesNothing) {
  allocations = 0;
  EyePoint* points = reinterpret_cast<EyePoint*>(&allocations);
  uint32_t count = 77;
  EXPECT_TRUE(shell::ReadParamText("REDE NUM0;", kRede, &points, &count, FailingAllocate));
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(points, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(ReaderStorage, CountThatFitsExactlyIsRead) {
  // Twelve four-character items and nothing else before the ';'.
  std::string text = "REDE NUM12";
  // Twelve items of four characters make 48, and 48 / 4 is exactly the count of 12. This is the
  // upper edge of the length check; a limit off by one would refuse a valid entry.
  for (int i = 0; i < 12; ++i) text += " PT,";
  text += ";";
  const ReadResult result = Read(text.c_str());
  ASSERT_TRUE(result.accepted);
  EXPECT_EQ(result.points.size(), 12u);
}

// The writer reports a failed allocation by returning null after a single attempt, so there is
// nothing for the caller to free.
TEST(WriterStorage, FailedAllocationGivesNull) {
  const EyePoint point{0.5f, 0.5f, 3.0f};
  allocations = 0;
  EXPECT_EQ(shell::WriteParamText(kRede, &point, 1, FailingAllocate), nullptr);
  EXPECT_EQ(allocations, 1);
}

// Every prefix of a text, cut off by its zero in storage of exactly that size:
// the reader stops at the zero (AddressSanitizer sees any read beyond).
TEST(ReaderBounds, NeverReadsPastTheTerminatingZero) {
  // Each text has its one ';' at the very end, and together they end in different kinds of number:
  // an exponent, a hexadecimal value, a NaN with a sequence, a long word and a long run of zeros.
  // Cutting them short stops the reader in the middle of each.
  const std::string texts[] = {
      "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,-1e-5;",
      "REDE NUM1 PT0.5,0.45,0x1.8p3;",
      "REDE NUM1 PT0.5,0.45,nan(0x123);",
      "REDE NUM1 PT0.5,0.45,infinity;",
      "REDE NUM 0000000000000000000000000000000000000000;",
  };
  for (const std::string& full : texts) {
    for (std::size_t length = 0; length <= full.size(); ++length) {
      // A fresh heap block for each length puts the zero in the last byte owned. A single larger
      // buffer would hide a read one byte too far.
      std::unique_ptr<char[]> text(new char[length + 1]);
      std::memcpy(text.get(), full.data(), length);
      text[length] = '\0';
      const ReadResult result = Read(text.get());
      // Just the full length contains the ';', so every shorter prefix must be refused. The last
      // text is accepted because its count is 0, blank and zeros included.
      EXPECT_EQ(result.accepted, length == full.size()) << text.get();
    }
  }
}

// ---------------------------------------------------------------- round trips

TEST(RoundTrip, WrittenTextReadsBackAndWritesTheSame) {
  // Limited to what the reader takes back: x and y are finite and not negative, and a negative or
  // infinite extra stands in the last item.
  const std::vector<EyePoint> cases[] = {
      {},
      {{0.25f, 0.4f, 3.0f}, {0.7f, 0.35f, 3.0f}},
      {{0.0f, 1.0f, -2.5f}},
      {{12345.678f, 0.001f, 1e10f}},
      {{FLT_MAX, FLT_MAX, -FLT_MAX}},
      {{0.1f, 0.2f, kInfinity}},  // infinite extra in the last item
      {{0.1f, 0.2f, 3.0f}, {0.3f, 0.4f, -kInfinity}},
  };
  for (const std::vector<EyePoint>& points : cases) {
    const std::string text = Written(points);
    const ReadResult result = Read(text.c_str());
    ASSERT_TRUE(result.accepted) << text;
    ASSERT_EQ(result.points.size(), points.size()) << text;
    // Compares texts, not points, because the writer drops digits. What has to hold is that a
    // second write gives the first text again.
    EXPECT_EQ(Written(result.points), text);
  }
}

// The writer spells infinities anywhere, yet the reader takes them just in the last extra. The
// three cases cover x, y and the extra of an item that another one follows.
TEST(RoundTrip, InfiniteValuesBeforeTheLastExtraAreRejected) {
  const std::vector<EyePoint> cases[] = {
      {{kInfinity, 0.5f, 3.0f}},
      {{0.5f, -kInfinity, 3.0f}},
      {{0.5f, 0.5f, kInfinity}, {0.5f, 0.5f, 3.0f}},
  };
  for (const std::vector<EyePoint>& points : cases) {
    const std::string text = Written(points);
    EXPECT_FALSE(Read(text.c_str()).accepted) << text;
  }
}

TEST(RoundTrip, MoreDecimalsComeBackShorterAndThenStay) {
  // 0.9999 rounds up to 1.000 and 0.00049 down to 0.000. As a float, -1.005 is slightly nearer to
  // zero than its decimal text, so it becomes -1.00 and not -1.01.
  const std::string first = "REDE NUM2 PT0.123456,0.654321,2.71828 PT0.9999,0.00049,-1.005;";
  const ReadResult once = Read(first.c_str());
  ASSERT_TRUE(once.accepted);
  const std::string written = Written(once.points);
  EXPECT_EQ(written, "REDE NUM2 PT0.123,0.654,2.72 PT1.000,0.000,-1.00;");
  const ReadResult twice = Read(written.c_str());
  ASSERT_TRUE(twice.accepted);
  EXPECT_EQ(Written(twice.points), written);
}

// Random finite points: one write and read keeps them within the written
// precision, and the text is then fixed.
TEST(RoundTrip, RandomPointsSettleAfterOneWriteAndRead) {
  // With a fixed seed the sequence of points is the same in each run on a given library, so a
  // failing text can be found again.
  std::mt19937 random(7u);
  std::uniform_real_distribution<float> fraction(-2.0f, 2.0f);
  for (int round = 0; round < 2000; ++round) {
    // One to four points, so that back() below has an element to work on and both single and
    // following items are tried.
    std::vector<EyePoint> points(1 + random() % 4);
    for (EyePoint& point : points) {
      // Only the last item may carry a negative extra.
      point = {std::fabs(fraction(random)), std::fabs(fraction(random)), std::fabs(fraction(random)) * 1000.0f};
    }
    // Replaces the non-negative extra of the last point with a signed one, somewhere between -2000
    // and 2000.
    points.back().extra = fraction(random) * 1000.0f;
    const std::string text = Written(points);
    const ReadResult result = Read(text.c_str());
    ASSERT_TRUE(result.accepted) << text;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Rounding to three decimals moves a value by at most 0.0005. The added 2e-7 covers the
      // return to float, which near 2 is off by about 6e-8 at most.
      EXPECT_NEAR(result.points[i].x, points[i].x, 0.0005 + 2e-7);
      EXPECT_NEAR(result.points[i].y, points[i].y, 0.0005 + 2e-7);
      // Two decimals allow an error of 0.005. Floats just below 2000 lie about 0.00012 apart, so
      // reading back adds up to 0.00006, which the extra 1e-4 covers.
      EXPECT_NEAR(result.points[i].extra, points[i].extra, 0.005 + 1e-4);
    }
    ASSERT_EQ(Written(result.points), text);
  }
}

// ---------------------------------------------------------------- locale

// A host with a decimal-comma locale still gets and reads "0.250".
TEST(Locale, DecimalCommaLocaleChangesNothing) {
  // Copied into a string at once, because a later setlocale call may overwrite the storage its
  // result points to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  // Two controls show that the locale really took hold: printf must write a comma, and atof must
  // stop at the point in "0.75" and return 0. Without them the test would pass on a system where
  // the switch had no effect.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%1.3f", 0.25);
  const std::string printed = probe;
  const double parsedByC = std::atof("0.75");
  // From here to the restoring call there are just calls and stored results. An ASSERT that failed
  // in between would leave the function with the comma locale still set and disturb the tests that
  // run later.
  const std::string text = Written({{0.25f, 0.4f, 3.0f}});
  const ReadResult result = Read("REDE NUM1 PT0.250,0.400,1.5e0;");
  char formatted[32];
  shell::FormatFixed(0.25, 3, formatted, sizeof formatted);
  const double parsed = shell::ReadDouble("0.75");
  // Everything below works on saved values, so the checks may now end the test early.
  std::setlocale(LC_ALL, saved.c_str());

  ASSERT_EQ(printed, "0,250") << "the locale did not take effect";
  ASSERT_EQ(parsedByC, 0.0) << "the locale did not take effect";
  EXPECT_EQ(text, "REDE NUM1 PT0.250,0.400,3.00;");
  ASSERT_TRUE(result.accepted);
  ASSERT_EQ(result.points.size(), 1u);
  EXPECT_EQ(result.points[0].x, 0.25f);
  EXPECT_EQ(result.points[0].y, 0.4f);
  EXPECT_EQ(result.points[0].extra, 1.5f);
  EXPECT_STREQ(formatted, "0.250");
  EXPECT_EQ(parsed, 0.75);
}

// ---------------------------------------------------------------- atol and atof

struct LongCase {
  const char* about;
  const char* text;
  long expected;
  int consumed;  // characters read
};

// The end position counts white space and the sign: six blanks and "7" consume 7 characters. With
// no digits the result is 0 and nothing is consumed, not even the sign. Digits beyond the range
// are still consumed although the value stays at the limit, so 30 digits move the end by 30.
TEST(ReadLong, ReadsAsAtolInTheCLocale) {
  const LongCase cases[] = {
      {"plain digits", "42;", 42, 2},
      {"leading white space of every kind", " \t\n\v\f\r7x", 7, 7},
      {"plus sign", "+8", 8, 2},
      {"minus sign", "-9", -9, 2},
      {"no number", "x", 0, 0},
      {"sign without digits", "-x", 0, 0},
      {"blank without digits", "  ", 0, 0},
      {"one below the largest long", "9223372036854775806", LONG_MAX - 1, 19},
      {"largest long", "9223372036854775807", LONG_MAX, 19},
      {"one past the largest saturates", "9223372036854775808", LONG_MAX, 19},
      {"one above the smallest long", "-9223372036854775807", LONG_MIN + 1, 20},
      {"smallest long", "-9223372036854775808", LONG_MIN, 20},
      {"one past the smallest saturates", "-9223372036854775809", LONG_MIN, 20},
      {"far too many digits", "123456789012345678901234567890z", LONG_MAX, 30},
      {"a second sign stops", "+-5", 0, 0},
  };
  // The decimal texts spell out the limits of a 64-bit long. With a 32-bit long they would
  // saturate much earlier and the expected values would be wrong, so the build stops instead.
  static_assert(sizeof(long) == 8, "the cases assume a 64-bit long");
  for (const LongCase& item : cases) {
    const char* end = nullptr;
    EXPECT_EQ(shell::ReadLong(item.text, &end), item.expected) << item.about;
    EXPECT_EQ(end - item.text, item.consumed) << item.about;
    // The second call leaves out the end pointer, which checks that it is optional, and compares
    // with strtol so the table's expectations are not the sole authority.
    EXPECT_EQ(shell::ReadLong(item.text), std::strtol(item.text, nullptr, 10)) << item.about;
  }
}

struct DoubleCase {
  const char* about;
  const char* text;
};

// The C library in the C locale is the reference: same bits, same end.
void ExpectSameAsStrtod(const char* text, const char* about) {
  char* theirEnd = nullptr;
  const double theirs = std::strtod(text, &theirEnd);
  const char* ourEnd = nullptr;
  const double ours = shell::ReadDouble(text, &ourEnd);
  // Bits are compared so that the sign of zero and the sign and payload of a NaN have to agree
  // too.
  EXPECT_EQ(DoubleBits(ours), DoubleBits(theirs))
      << about << ": \"" << text << "\" gave " << ours << ", strtod " << theirs;
  // The end is compared as an offset from the start, and it matters as much as the value: "1e"
  // must stop after the 1, leaving the "e" unread.
  EXPECT_EQ(ourEnd - text, theirEnd - text) << about << ": \"" << text << "\"";
}

TEST(ReadDouble, ReadsAsStrtodInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // No expected values stand here, since strtod supplies them. Around the smallest subnormal,
  // about 4.94e-324, the halfway point is about 2.47e-324, which is why 3e-324 rounds up to it and
  // 2e-324 goes to zero. Some texts have a tail that must be left unread, such as the second
  // number in the case with signs.
  const DoubleCase cases[] = {
      {"plain decimal", "0.25"},
      {"point first", ".5;"},
      {"point last", "5."},
      {"lone point", "."},
      {"point then exponent", ".e5"},
      {"leading white space", " \t\n\v\f\r1.5"},
      {"signs", "+2.5 -2.5"},
      {"negative zero", "-0"},
      {"exponent", "1e2"},
      {"capital exponent with sign", "1.5E-3"},
      {"exponent without digits is not read", "1e"},
      {"exponent sign without digits is not read", "1e+;"},
      {"huge exponent", "1e99999999999999999999999"},
      {"huge negative exponent", "1e-99999999999999999999999"},
      {"huge exponent on zero", "0e99999999999999999999999"},
      {"many leading zeros", "0000000000000000000000000000000000001.5"},
      {"many fraction zeros then a digit", "0.00000000000000000000000000000000000000000000000000001"},
      {"long mantissa", "3.14159265358979323846264338327950288419716939937510582097494459"},
      {"largest double", "1.7976931348623157e308"},
      {"just past the largest double, rounds down", "1.7976931348623158e308"},
      {"halfway past the largest double, overflows", "1.797693134862315807937289714053e308"},
      {"overflow", "1e309"},
      {"negative overflow", "-1e309"},
      {"smallest normal", "2.2250738585072014e-308"},
      {"subnormal", "4e-320"},
      {"smallest subnormal", "4.9406564584124654e-324"},
      {"rounds up to the smallest subnormal", "3e-324"},
      {"rounds down to zero", "2e-324"},
      {"underflow", "1e-400"},
      {"negative underflow", "-1e-400"},
      {"hexadecimal", "0x1.8p3"},
      {"hexadecimal capitals", "0X1.8P-3"},
      {"hexadecimal without exponent", "0xff"},
      {"hexadecimal point first", "0x.8p1"},
      {"hexadecimal point last", "0x1.p1"},
      {"hexadecimal exponent without digits", "0x1p"},
      {"hexadecimal prefix without digits reads 0", "0x"},
      {"hexadecimal prefix then a letter", "0xg"},
      {"hexadecimal prefix then a point only", "0x.p1"},
      {"hexadecimal with rounding", "0x1.00000000000008p0"},
      {"hexadecimal with sticky bits", "0x1.000000000000080000000001p0"},
      {"hexadecimal overflow", "0x1p1024"},
      {"hexadecimal underflow", "-0x1p-1080"},
      {"hexadecimal subnormal", "0x1p-1074"},
      {"hexadecimal with many digits", "0x123456789abcdef0123456789abcdefp-100"},
      {"inf", "inf"},
      {"INF", "INF;"},
      {"infinity", "-Infinity"},
      {"infinit is only inf", "infinit"},
      {"nan", "nan"},
      {"NaN with sign", "-NaN"},
      {"nan with an empty sequence", "nan()"},
      {"nan with a decimal payload", "nan(123)"},
      {"nan with a hexadecimal payload", "nan(0x7ffffffffffff)"},
      {"nan with a one-digit hexadecimal payload", "nan(0x1)"},
      {"nan with a large payload", "nan(0xfffffffffffffffff)"},
      {"nan with an octal payload", "nan(0777)"},
      {"nan with a bad octal digit", "nan(08)"},
      {"nan with letters", "nan(abc_1)"},
      {"nan with an unclosed sequence", "nan(123"},
      {"nan with a blank in the sequence", "nan(1 2)"},
      {"not a number", "abc"},
      {"sign alone", "-"},
      {"two signs", "--5"},
      {"sign then blank", "- 5"},
      {"empty", ""},
  };
  for (const DoubleCase& item : cases) ExpectSameAsStrtod(item.text, item.about);
}

// Random texts from the characters numbers are made of, against strtod.
TEST(ReadDouble, MatchesStrtodOnRandomTexts) {
  // Digits are repeated so that they are drawn more often than the letters, and many texts contain
  // a real number instead of stopping at once.
  const char alphabet[] = "0123456789012345678901234567890123456789..eE+-xXpPaAfFinINtyYnN() ;,";
  std::mt19937 random(99u);
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text.clear();
    const int length = static_cast<int>(random() % 24);
    // About a third of the texts get a head start, because "0x" or "1." would seldom come up by
    // chance at the front.
    if (random() % 3 == 0) text = (random() % 2) ? "0x" : "1.";
    // Subtracting 1 keeps the array's own terminating zero out of the draw; it would cut the text
    // short.
    for (int j = 0; j < length; ++j) text += alphabet[random() % (sizeof alphabet - 1)];
    ExpectSameAsStrtod(text.c_str(), "random");
    // The helper uses EXPECT, which does not stop the caller. Leaving at the first mismatch avoids
    // thousands of repeated messages.
    if (HasFailure()) return;
  }
}

// Random doubles written with printf's %.17g and %a, read back.
TEST(ReadDouble, MatchesStrtodOnRandomValues) {
  std::mt19937_64 random(5u);
  char text[64];
  for (int i = 0; i < 100000; ++i) {
    // Any 64 bits are taken, so infinities, NaNs and subnormals occur and are printed and read
    // back like the rest.
    const double value = DoubleFromBits(random());
    // "%.6e" drops digits, so its text no longer stands for the original value. That does no harm:
    // the reference is strtod on the same text, not the number that was printed.
    std::snprintf(text, sizeof text, (i % 3 == 0) ? "%a" : (i % 3 == 1) ? "%.17g" : "%.6e", value);
    ExpectSameAsStrtod(text, "random value");
    if (HasFailure()) return;
  }
}

TEST(RoundToFloat, MatchesTheHardwareConversion) {
  std::mt19937_64 random(11u);
  for (int i = 0; i < 200000; ++i) {
    // For odd i, the sign and fraction are kept and the exponent field becomes 873 to 1152, which
    // with the bias of 1023 means 2^-150 to 2^129. That runs from half the smallest float
    // subnormal to beyond the largest float, so underflow, subnormal rounding and overflow are all
    // reached.
    uint64_t bits = random();
    // Half of them inside the float range, where rounding matters most.
    if (i % 2 == 1) bits = (bits & 0x800FFFFFFFFFFFFFULL) | ((uint64_t{1023 - 150} + random() % 280) << 52);
    const double value = DoubleFromBits(bits);
    // Volatile keeps the compiler from folding the conversion, so the narrowing is done at run
    // time.
    const volatile double source = value;
    const float expected = static_cast<float>(source);  // IEEE narrowing on this machine
    ASSERT_EQ(FloatBits(shell::RoundToFloat(value)), FloatBits(expected)) << std::hex << bits;
  }
}

// The largest float is 0x1.fffffep127 and the next step would be 2^128. 0x1.ffffffp127 lies
// midway, and the tie goes to the even side, which is infinity. At the bottom, 2^-150 is midway
// between 0 and 2^-149 and goes to 0, while the next double above it goes up.
TEST(RoundToFloat, RoundsAtTheEdgeOfTheFloatRange) {
  EXPECT_EQ(shell::RoundToFloat(FLT_MAX), FLT_MAX);
  EXPECT_EQ(shell::RoundToFloat(0x1.fffffefffffffp127), FLT_MAX) << "just below halfway";
  EXPECT_EQ(shell::RoundToFloat(0x1.ffffffp127), kInfinity) << "halfway: ties to even";
  EXPECT_EQ(shell::RoundToFloat(-0x1.ffffffp127), -kInfinity);
  EXPECT_EQ(shell::RoundToFloat(1e300), kInfinity);
  // Underflow must keep the sign. -0.0f == 0.0f is true, so just the bits can show it.
  EXPECT_EQ(FloatBits(shell::RoundToFloat(-1e-300)), FloatBits(-0.0f));
  EXPECT_EQ(shell::RoundToFloat(0x1p-150), 0.0f) << "half the smallest subnormal: ties to even";
  EXPECT_EQ(shell::RoundToFloat(0x1.0000000000001p-150), FLT_TRUE_MIN);
  // A NaN is unequal even to itself, so the sign bit is checked instead of the value.
  EXPECT_TRUE(std::signbit(shell::RoundToFloat(-std::numeric_limits<double>::quiet_NaN())));
}

// ---------------------------------------------------------------- through the filter

// The filter keeps its points when an entry is refused and replaces them all
// when one is accepted.
TEST(FilterText, RefusedEntryKeepsThePointsInForce) {
  TRedEyeFilter filter;
  // Puts one known point in force; the null result says no more than that the ';' ended the text.
  // The strings below are then checked against that point, since SetParams gives no direct sign of
  // refusal.
  ASSERT_EQ(filter.SetParams("REDE NUM1 PT0.9,0.8,7;"), nullptr);
  // One text each for a count larger than the items, a missing ';', another type code and a count
  // that could not fit.
  const char* refused[] = {"REDE NUM2 PT0.5,0.5;", "REDE NUM1 PT0.5,0.5", "ABCD NUM0;", "REDE NUM4294967295;"};
  for (const char* text : refused) {
    filter.SetParams(text);
    EXPECT_STREQ(filter.GetParams(), "REDE NUM1 PT0.900,0.800,7.00;") << text;
  }
  filter.SetParams(nullptr);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM1 PT0.900,0.800,7.00;");
  // A named array, because the returned address is compared with a position in it. The ';' is at
  // index 8. The missing digits count as 0, so the entry is accepted and empties the list, unlike
  // the refused ones above.
  const char noDigits[] = "REDE NUM;x";
  EXPECT_EQ(filter.SetParams(noDigits), noDigits + 8);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM0;") << "no digits after NUM removes the points";
}

TEST(FilterText, ReturnsTheFirstSemicolonWhateverTheEntry) {
  TRedEyeFilter filter;
  // The first ';' is at index 20: nine characters for "REDE NUM1", three for " PT" and eight for
  // "0.5,0.45". The result points at the ';' itself, and the second entry behind it is not
  // applied.
  const char accepted[] = "REDE NUM1 PT0.5,0.45;REDE NUM0;";
  EXPECT_EQ(filter.SetParams(accepted), accepted + 20);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM1 PT0.500,0.450,3.00;");
  const char refused[] = "REDE NUM2 PT0.5,0.45;more";
  // This entry asks for two points and has one, so it is refused, yet the result is the same
  // position 20. Callers cannot use the result to learn whether the points were taken.
  EXPECT_EQ(filter.SetParams(refused), refused + 20);
  EXPECT_EQ(filter.SetParams("REDE NUM1 PT0.5,0.45;"), nullptr);
  EXPECT_EQ(filter.SetParams("REDE NUM1 PT0.5,0.45"), nullptr);
}

TEST(FilterText, OwnTextHandedBackChangesNothing) {
  TRedEyeFilter filter;
  // The exponent and the minus sign are allowed because they stand in the last extra. They come
  // back in the writer's form as -10.00, and the left-out extra of the first point comes back as
  // 3.00.
  filter.SetParams("REDE NUM2 PT0.25,0.4 PT0.7,0.35,-1e1;");
  char* text = filter.GetParams();
  // The text is copied before the pointer goes back in, so the later comparison does not depend on
  // that buffer keeping its contents through the next calls.
  const std::string before = text;
  EXPECT_EQ(filter.SetParams(text), nullptr);
  EXPECT_EQ(filter.GetParams(), before);
  EXPECT_EQ(before, "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,-10.00;");
}

}  // namespace
