// The filter object: its type code, the default texts of TParamFilter, the
// red-eye filter's texts and points, and Process while there are no points.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/String.h"
#include "redeye/CorrectEye.h"
#include "redeye/ImageFilter.h"
#include "shell/RedEyeFilter.h"

namespace {

// A filter without parameters: only the default text operations.
class PlainFilter : public TParamFilter {
public:
  explicit PlainFilter(uint32_t typeCode) : typeCode(typeCode) {}
  REDEYE_FILTER_DESTRUCTOR(PlainFilter)

  uint32_t GetTypeCode() override { return typeCode; }
  int32_t Process(int32_t, int32_t, const uint8_t*, uint8_t*, int32_t) override { return 0; }
  // Hands out the stored pointer without calling GetParams, so a test can see that it is still
  // null before the first request.
  const char* Text() const { return paramText; }

private:
  uint32_t typeCode;
};

// The macro in the class only declares the destructor, so it needs this definition outside the
// class.
PlainFilter::~PlainFilter() = default;

// The red-eye filter with its text buffer in view.
class InspectedFilter : public TRedEyeFilter {
public:
  // Reads the pointer as it stands. Going through GetParams instead would rebuild the text and
  // hide what a failed call left behind.
  const char* Text() const { return paramText; }
};

// A Packed DIB buffer of a width by height image (rows padded to 4 bytes).
std::vector<uint8_t> Pattern(int32_t width, int32_t height, uint8_t seed) {
  // Rounds the row's bits up to whole 4-byte groups: width 7 gives (168 + 31) >> 3 = 24 bytes for
  // 21 bytes of pixels, width 9 gives 30, masked down to 28, for 27.
  const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) >> 3) & ~std::size_t{3};
  std::vector<uint8_t> buffer(stride * static_cast<std::size_t>(height));
  // The value wraps modulo 256. Because 37 is odd, no value repeats within 256 bytes, and two
  // seeds that differ modulo 256 give buffers that differ at every index. Padding bytes are filled
  // too.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(seed + 37 * i);
  return buffer;
}

TEST(TypeCode, IsRedeInMemory) {
  TRedEyeFilter filter;
  const uint32_t code = filter.GetTypeCode();
  EXPECT_EQ(code, 0x45444552u);
  // Shifting takes the lowest byte first whatever the byte order of the machine: 0x52, 0x45, 0x44,
  // 0x45 spell "REDE".
  const uint8_t bytes[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                            static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "REDE");
}

TEST(DefaultText, IsBuiltOnceFromTheTypeCode) {
  PlainFilter filter(0x54534554);  // "TEST"
  EXPECT_EQ(filter.Text(), nullptr) << "nothing is built before it is asked for";
  char* first = filter.GetParams();
  ASSERT_NE(first, nullptr);
  // Six bytes take in the terminating zero after the ';', so a text that runs on would fail as
  // well.
  EXPECT_EQ(std::memcmp(first, "TEST;\0", 6), 0);
  char* second = filter.GetParams();
  EXPECT_EQ(second, first) << "the same buffer is handed out again";
  EXPECT_EQ(std::memcmp(second, "TEST;\0", 6), 0);
}

TEST(DefaultText, TakesEachFiltersOwnCode) {
  PlainFilter first(0x44434241);
  PlainFilter second(0x48474645);
  EXPECT_STREQ(first.GetParams(), "ABCD;");
  EXPECT_STREQ(second.GetParams(), "EFGH;");
}

// The rule behind the offsets: the result points at the first ';' if at least one character
// follows it, and is null otherwise. In "TEST;x" that is offset 4, the ';' itself and not the 'x'.
struct ReturnRuleCase {
  const char* about;
  const char* text;
  int expectedOffset;  // -1: null
};

// Every SetParams body returns by the same rule, whatever the entry holds.
TEST(ReturnRule, HoldsForTheDefaultAndTheRedEyeSetParams) {
  const ReturnRuleCase cases[] = {
      {"no ';'", "TEST", -1},
      {"';' ends the text", "TEST;", -1},
      {"one character after ';'", "TEST;x", 4},
      {"foreign code, text after ';'", "ABCD NUM0;REDE NUM0;", 9},
      {"well-formed red-eye entry with more after it", "REDE NUM1 PT0.5,0.45;more", 20},
      {"refused red-eye entry with more after it", "REDE NUM2 PT0.5,0.45;more", 20},
      {"empty text", "", -1},
  };
  // Both filters are reused for every case, so points accepted from one text must not alter the
  // return value for the next.
  PlainFilter plain(0x54534554);
  TRedEyeFilter redEye;
  EXPECT_EQ(plain.SetParams(nullptr), nullptr);
  EXPECT_EQ(redEye.SetParams(nullptr), nullptr);
  for (const ReturnRuleCase& item : cases) {
    // EXPECT_EQ on char pointers compares addresses, so the result must point into the very text
    // passed in, not at an equal copy.
    const char* expected = item.expectedOffset < 0 ? nullptr : item.text + item.expectedOffset;
    EXPECT_EQ(plain.SetParams(item.text), expected) << "default: " << item.about;
    EXPECT_EQ(redEye.SetParams(item.text), expected) << "red-eye: " << item.about;
  }
}

TEST(DefaultText, SetParamsChangesNothing) {
  PlainFilter filter(0x54534554);
  char* text = filter.GetParams();
  // The entry carries the filter's own code and looks well formed, so the text stays unchanged
  // because the default body stores nothing, not because the code is foreign.
  EXPECT_NE(filter.SetParams("TEST NUM1 PT0.5,0.5;x"), nullptr);
  EXPECT_EQ(filter.GetParams(), text);
  EXPECT_STREQ(text, "TEST;");
}

TEST(RedEyeText, NewFilterHasNoPoints) {
  TRedEyeFilter filter;
  EXPECT_EQ(filter.GetPointCount(), 0u);
  EXPECT_EQ(filter.GetPoints(), nullptr);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM0;");
}

TEST(RedEyeText, IsRebuiltEqualOnEveryCall) {
  TRedEyeFilter filter;
  filter.SetParams("REDE NUM2 PT0.25,0.4,3 PT0.7,0.35,3;");
  // Copied into a std::string because the next GetParams builds the text anew, and the returned
  // pointer should not be relied on after that.
  const std::string first = filter.GetParams();
  // Coordinates are written with three decimals and the third value with two, so the output is
  // longer than the accepted input.
  EXPECT_EQ(first, "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;");
  EXPECT_EQ(std::string(filter.GetParams()), first);
}

TEST(RedEyeText, AcceptedEntryReplacesThePoints) {
  TRedEyeFilter filter;
  filter.SetParams("REDE NUM2 PT0.25,0.4 PT0.7,0.35,-2;");
  ASSERT_EQ(filter.GetPointCount(), 2u);
  // These are exact comparisons: the parsed value must be the same float as the literal. The first
  // point gives no third value and gets 3, while the second keeps its negative one.
  EXPECT_EQ(filter.GetPoints()[0].x, 0.25f);
  EXPECT_EQ(filter.GetPoints()[0].y, 0.4f);
  EXPECT_EQ(filter.GetPoints()[0].extra, 3.0f);
  EXPECT_EQ(filter.GetPoints()[1].extra, -2.0f);
  // The count promises three points and one follows. The whole entry is dropped, so the two
  // earlier points stay rather than being replaced by the one that could be read.
  filter.SetParams("REDE NUM3 PT0.1,0.1;");  // refused: too few items
  EXPECT_EQ(filter.GetPointCount(), 2u);
  filter.SetParams("REDE NUM0;");
  EXPECT_EQ(filter.GetPointCount(), 0u);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM0;");
}

// Without storage for the text GetParams gives null and keeps the text it had.
TEST(RedEyeText, FailedGetParamsKeepsTheEarlierText) {
  InspectedFilter filter;
  filter.SetParams("REDE NUM1 PT0.5,0.45;");
  char* earlier = filter.GetParams();
  ASSERT_NE(earlier, nullptr);
  // Different points make the next text differ from the earlier one, so a buffer overwritten in
  // place would show up below.
  filter.SetParams("REDE NUM1 PT0.1,0.2;");
  // Installed only after SetParams, so that the failure strikes GetParams alone.
  host::testing::SetStringGrowHook([](std::size_t) { return 1; });
  char* failed = filter.GetParams();
  // Removed before the checks because the last GetParams in this test has to succeed.
  host::testing::SetStringGrowHook(nullptr);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(filter.Text(), earlier);
  EXPECT_STREQ(earlier, "REDE NUM1 PT0.500,0.450,3.00;") << "the earlier text is still readable";
  EXPECT_STREQ(filter.GetParams(), "REDE NUM1 PT0.100,0.200,3.00;");
}

TEST(RedEyeText, SeparateFiltersShareNothing) {
  TRedEyeFilter first;
  TRedEyeFilter second;
  first.SetParams("REDE NUM1 PT0.5,0.45;");
  second.SetParams("REDE NUM2 PT0.1,0.2 PT0.3,0.4;");
  // Both pointers are held at once, so a buffer shared between filters would show as equal
  // addresses or as the first text overwritten by the second.
  const char* firstText = first.GetParams();
  const char* secondText = second.GetParams();
  EXPECT_NE(firstText, secondText);
  EXPECT_NE(first.GetPoints(), second.GetPoints());
  EXPECT_STREQ(firstText, "REDE NUM1 PT0.500,0.450,3.00;");
  EXPECT_STREQ(secondText, "REDE NUM2 PT0.100,0.200,3.00 PT0.300,0.400,3.00;");
  second.SetParams("REDE NUM0;");
  EXPECT_STREQ(first.GetParams(), "REDE NUM1 PT0.500,0.450,3.00;");
  // Created after the others have held points, to show that a new filter starts empty.
  TRedEyeFilter third;
  EXPECT_STREQ(third.GetParams(), "REDE NUM0;");
}

TEST(RedEyeText, DestroyingAnUnusedFilterFreesOnlyTheObject) {
  // The sanitizer build reports any leak or bad free here.
  TRedEyeFilter* unused = new TRedEyeFilter;
  // Neither points nor text were ever created, so the destructor meets both in their initial
  // state.
  delete unused;
  TParamFilter* used = new TRedEyeFilter;
  used->SetParams("REDE NUM1 PT0.5,0.45;");
  used->GetParams();
  // The second call replaces the text of the first, so each of the two must be released exactly
  // once.
  used->GetParams();
  // Deleting through the base pointer depends on a virtual destructor to reach the derived
  // filter's points.
  delete used;
}

struct NoPointsCase {
  const char* about;
  const char* text;  // handed to SetParams first; null: none
};

class ProcessWithoutPoints : public ::testing::TestWithParam<NoPointsCase> {};

TEST_P(ProcessWithoutPoints, ReturnsZeroAndWritesNothing) {
  TRedEyeFilter filter;
  if (GetParam().text != nullptr) filter.SetParams(GetParam().text);
  // Checks the precondition: if a text did leave points behind, the rest would test a different
  // path.
  ASSERT_EQ(filter.GetPointCount(), 0u);
  const int32_t width = 7;
  const int32_t height = 5;
  const std::vector<uint8_t> source = Pattern(width, height, 1);
  // Seeded differently from the source, so even a plain copy of the image would count as a write.
  std::vector<uint8_t> destination = Pattern(width, height, 200);
  const std::vector<uint8_t> before = destination;
  EXPECT_EQ(filter.Process(width, height, source.data(), destination.data(), 12345), 0);
  EXPECT_EQ(destination, before);

  redeye::EyeReport report;
  // A marker value that any write to the report's radius would replace.
  report.discRadius = -7;
  EXPECT_EQ(filter.ProcessWithReport(width, height, source.data(), destination.data(), &report), 0);
  EXPECT_EQ(destination, before);
  EXPECT_EQ(report.discRadius, -7) << "no report is written without points";
}

INSTANTIATE_TEST_SUITE_P(Filters, ProcessWithoutPoints,
                         ::testing::Values(NoPointsCase{"new filter", nullptr},
                                           NoPointsCase{"after an accepted count of 0", "REDE NUM0;"},
                                           NoPointsCase{"after a refused entry", "REDE NUM1 PT-0.5,0.5;"},
                                           NoPointsCase{"points set, then removed", "REDE NUM;"}),
                         [](const ::testing::TestParamInfo<NoPointsCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used instead of the descriptive text with its spaces.
                           return "Case" + std::to_string(info.index);
                         });

// With points, Process hands the image to the correction pass, which copies it
// even when every seed lies outside the image.
TEST(ProcessWithPoints, CopiesTheImageThroughThePass) {
  TRedEyeFilter filter;
  filter.SetParams("REDE NUM1 PT2.5,2.5;");
  ASSERT_EQ(filter.GetPointCount(), 1u);
  // Rows of 27 pixel bytes are padded to 28, so the comparison of whole buffers also requires the
  // padding byte of each row to be copied.
  const std::vector<uint8_t> source = Pattern(9, 4, 3);
  std::vector<uint8_t> destination = Pattern(9, 4, 99);
  EXPECT_EQ(filter.Process(9, 4, source.data(), destination.data(), 0), 0);
  EXPECT_EQ(destination, source);
  EXPECT_EQ(filter.GetPointCount(), 1u) << "Process changes no field";
}

}  // namespace
