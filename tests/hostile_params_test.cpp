// Parameter texts from stored edit files are untrusted: megabyte-long numbers
// and texts, a million items, counts at and beyond 2^32, texts whose zero
// comes long before any ';' or right before unmapped memory, bytes 0x80..0xFF.
// The reader must stop at the first terminating zero, never allocate for a
// count the text cannot hold, and leave the points in force when it refuses.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "redeye/EyePoint.h"
#include "shell/ParamText.h"
#include "shell/RedEyeFilter.h"

namespace {

constexpr uint32_t kRede = 0x45444552;
constexpr const char* kPointsInForce = "REDE NUM1 PT0.125,0.250,3.00;";
constexpr std::size_t kMegabyte = 1 << 20;

// A filter holding one known point, so that a refused text shows as no change.
struct FilterWithPoint {
  TRedEyeFilter filter;
  FilterWithPoint() { filter.SetParams(kPointsInForce); }
  bool Unchanged() { return std::string(filter.GetParams()) == kPointsInForce; }
};

// The text followed directly by an unreadable page: a read past its zero faults.
class GuardedText {
public:
  explicit GuardedText(const std::string& text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = text.size() + 1;
    dataPages = (bytes + page - 1) / page * page;
    mappingSize = dataPages + page;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    base = static_cast<char*>(mapping);
    EXPECT_EQ(mprotect(base + dataPages, page, PROT_NONE), 0);
    start = base + dataPages - bytes;
    std::memcpy(start, text.data(), text.size());  // may hold zeros of its own
    start[text.size()] = '\0';
    EXPECT_EQ(mprotect(base, dataPages, PROT_READ), 0);
  }
  ~GuardedText() { munmap(base, mappingSize); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  const char* Text() const { return start; }

private:
  char* base = nullptr;
  char* start = nullptr;
  std::size_t dataPages = 0;
  std::size_t mappingSize = 0;
};

int allocations = 0;
std::size_t largestAllocation = 0;
void* CountingAllocate(std::size_t bytes) {
  ++allocations;
  largestAllocation = std::max(largestAllocation, bytes);
  return std::malloc(bytes);
}

// ---------------------------------------------------------------- long texts

struct LongCase {
  const char* about;
  std::string text;
  bool accepted;
  const char* written;  // GetParams after an accepted text
};

std::vector<LongCase> LongCases() {
  const std::string digits(kMegabyte, '7');
  const std::string zeros(kMegabyte, '0');
  const std::string junk(kMegabyte, 'x');
  return {
      {"a megabyte of decimals", "REDE NUM1 PT0." + digits + ",0.5;", true, "REDE NUM1 PT0.778,0.500,3.00;"},
      {"a megabyte of leading zeros", "REDE NUM1 PT" + zeros + "0.25,0.5;", true, "REDE NUM1 PT0.250,0.500,3.00;"},
      {"a megabyte of integer digits is infinite", "REDE NUM1 PT0.5,0.5," + digits + ";", true,
       "REDE NUM1 PT0.500,0.500,inf;"},
      {"a megabyte of exponent digits", "REDE NUM1 PT0.5,0.5,1e" + digits + ";", true, "REDE NUM1 PT0.500,0.500,inf;"},
      {"a megabyte of negative exponent digits", "REDE NUM1 PT0.5,0.5,1e-" + digits + ";", true,
       "REDE NUM1 PT0.500,0.500,0.00;"},
      {"a megabyte of zeros in the count", "REDE NUM" + zeros + "1 PT0.5,0.5;", true, "REDE NUM1 PT0.500,0.500,3.00;"},
      {"a megabyte of count digits saturates and cannot fit", "REDE NUM" + digits + " PT0.5,0.5;", false, nullptr},
      {"a megabyte of junk after the last item", "REDE NUM1 PT0.5,0.5 " + junk + ";", true,
       "REDE NUM1 PT0.500,0.500,3.00;"},
      {"a megabyte of junk before the count", "REDE NUM" + junk + ";", true, "REDE NUM0;"},
      {"a megabyte without a ';'", "REDE NUM1 PT0.5,0.5 " + junk, false, nullptr},
  };
}

TEST(HostileParamText, MegabyteLongTextsAreReadToTheirEnd) {
  for (const LongCase& c : LongCases()) {
    SCOPED_TRACE(c.about);
    GuardedText guarded(c.text);
    FilterWithPoint holder;
    holder.filter.SetParams(guarded.Text());
    if (c.accepted) {
      EXPECT_STREQ(holder.filter.GetParams(), c.written);
    } else {
      EXPECT_TRUE(holder.Unchanged());
    }
  }
}

// ---------------------------------------------------------------- many items

std::string Items(std::size_t count) {
  std::string text;
  text.reserve(count * 19);
  for (std::size_t i = 0; i < count; ++i) text += " PT0.500,0.250,3.00";
  return text;
}

TEST(HostileParamText, MillionItemsAreReadAndWrittenBack) {
  const std::string items = Items(1000000);
  const std::string text = "REDE NUM1000000" + items + ";";
  TRedEyeFilter filter;
  filter.SetParams(text.c_str());
  ASSERT_EQ(filter.GetPointCount(), 1000000u);
  EXPECT_EQ(filter.GetPoints()[999999].x, 0.5f);
  EXPECT_EQ(filter.GetPoints()[999999].y, 0.25f);
  EXPECT_EQ(std::string(filter.GetParams()), text);
}

TEST(HostileParamText, MillionItemsWithOneMissingAreRefused) {
  const std::string text = "REDE NUM1000001" + Items(1000000) + ";";
  FilterWithPoint holder;
  holder.filter.SetParams(text.c_str());
  EXPECT_TRUE(holder.Unchanged());
}

TEST(HostileParamText, MillionItemsBeyondTheCountAreIgnored) {
  const std::string text = "REDE NUM2" + Items(1000000) + ";";
  TRedEyeFilter filter;
  filter.SetParams(text.c_str());
  EXPECT_STREQ(filter.GetParams(), "REDE NUM2 PT0.500,0.250,3.00 PT0.500,0.250,3.00;");
}

// ---------------------------------------------------------------- counts near 2^32

struct CountCase {
  const char* about;
  const char* text;
  bool accepted;
  uint32_t count;  // the count as read, modulo 2^32
  bool fits;       // whether the text could hold that many items
};

const CountCase kCountCases[] = {
    {"2^32 wraps to no points", "REDE NUM4294967296;", true, 0, true},
    {"2^32 + 1 wraps to one point", "REDE NUM4294967297 PT0.5,0.45;", true, 1, true},
    {"2^33 + 2 wraps to two points", "REDE NUM8589934594 PT0.5,0.45 PT0.1,0.2;", true, 2, true},
    {"2^32 - 1 cannot fit", "REDE NUM4294967295 PT0.5,0.45;", false, 4294967295u, false},
    {"2^31 cannot fit", "REDE NUM2147483648 PT0.5,0.45;", false, 2147483648u, false},
    {"2^64 saturates to all ones, cannot fit", "REDE NUM18446744073709551616 PT0.5,0.45;", false, 4294967295u, false},
    {"a hundred digits saturate, cannot fit",
     "REDE NUM99999999999999999999999999999999999999999999999999"
     "99999999999999999999999999999999999999999999999999 PT0.5,0.45;",
     false, 4294967295u, false},
    {"minus 2^32 is a count of 0", "REDE NUM-4294967296 PT0.5,0.45;", true, 0, true},
    {"minus 1 is 2^32 - 1, cannot fit", "REDE NUM-1 PT0.5,0.45;", false, 4294967295u, false},
    {"minus 2^32 + 1 is one point, but the sign stops the item", "REDE NUM-4294967295 PT0.5,0.45;", false, 1, true},
};

TEST(HostileParamText, CountsWrapModulo2To32AndNeverOverAllocate) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.about);
    FilterWithPoint holder;
    holder.filter.SetParams(c.text);
    if (c.accepted) {
      EXPECT_EQ(holder.filter.GetPointCount(), c.count);
    } else {
      EXPECT_TRUE(holder.Unchanged());
    }

    // The reader asks for the records of a count the text can hold, or for nothing.
    allocations = 0;
    largestAllocation = 0;
    redeye::EyePoint* points = nullptr;
    uint32_t count = 0;
    const bool accepted = shell::ReadParamText(c.text, kRede, &points, &count, CountingAllocate);
    EXPECT_EQ(accepted, c.accepted);
    if (c.fits) {
      EXPECT_LE(largestAllocation, sizeof(redeye::EyePoint) * c.count);
    } else {
      EXPECT_EQ(allocations, 0);
    }
    std::free(points);
  }
}

// ---------------------------------------------------------------- the terminating zero

const char* const kCutTexts[] = {
    "",
    "R",
    "REDE",
    "REDE NU",
    "REDE NUM",
    "REDE NUM1",
    "REDE NUM1 P",
    "REDE NUM1 PT",
    "REDE NUM1 PT0.5",
    "REDE NUM1 PT0.5,",
    "REDE NUM1 PT0.5,0.45",
    "REDE NUM1 PT0.5,0.45,",
    "REDE NUM1 PT0.5,0.45,1e",
    "REDE NUM1 PT0.5,0.45,1e+",
    "REDE NUM1 PT0.5,0.45,0x",
    "REDE NUM1 PT0.5,0.45,0x1.",
    "REDE NUM1 PT0.5,0.45,0x1p",
    "REDE NUM1 PT0.5,0.45,nan(",
    "REDE NUM1 PT0.5,0.45,nan(123",
    "REDE NUM1 PT0.5,0.45,inf",
    "REDE NUM1 PT0.5,0.45,infin",
    "REDE NUM1 PT0.5,0.45,   ",
    "REDE NUM   ",
    "REDE NUM1 PT0.5,0.45 junk",
};

// Every text ends at its zero right before unreadable memory, and none holds a
// ';': each is refused without a read beyond the zero.
TEST(HostileParamText, TextsWithoutSemicolonStopAtTheZero) {
  for (const char* text : kCutTexts) {
    SCOPED_TRACE(text);
    GuardedText guarded(text);
    FilterWithPoint holder;
    EXPECT_EQ(holder.filter.SetParams(guarded.Text()), nullptr);
    EXPECT_TRUE(holder.Unchanged());
  }
  // A megabyte and more without a terminator of any kind before the zero.
  GuardedText megabyte("REDE NUM1 PT0.5,0.45," + std::string(kMegabyte + 3, '9'));
  FilterWithPoint holder;
  EXPECT_EQ(holder.filter.SetParams(megabyte.Text()), nullptr);
  EXPECT_TRUE(holder.Unchanged());
}

// A ';' after the zero belongs to no text: it must not be found.
TEST(HostileParamText, SemicolonBeyondTheZeroIsNotPartOfTheText) {
  const std::string entry = "REDE NUM1 PT0.5,0.45";
  const std::string cases[] = {
      entry + std::string(1, '\0') + ";",
      entry + std::string(1, '\0') + " PT0.1,0.1;",
      std::string("REDE NUM1 PT0.5,0.45,") + std::string(1, '\0') + "1;x",
      entry + std::string(kMegabyte, '\0') + ";x",
  };
  for (const std::string& text : cases) {
    GuardedText guarded(text);
    FilterWithPoint holder;
    EXPECT_EQ(holder.filter.SetParams(guarded.Text()), nullptr);
    EXPECT_TRUE(holder.Unchanged());
  }
}

// Entries that end exactly at the zero before unreadable memory are read whole.
TEST(HostileParamText, EntryEndingAtTheGuardIsRead) {
  GuardedText guarded("REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,-1e-5;");
  TRedEyeFilter filter;
  EXPECT_EQ(filter.SetParams(guarded.Text()), nullptr);
  EXPECT_STREQ(filter.GetParams(), "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,-0.00;");
}

// ---------------------------------------------------------------- y after a blank

// atof skips a blank before y, and the place stays on the blank, which may end
// y. A y that came out negative there would be written as "-0.500", a text the
// reader refuses, and the stored edit would be lost on replay (found by
// fuzz_params). Such a y is refused; a blank before an unsigned y still reads.
TEST(HostileParamText, NegativeYAfterABlankIsRefused) {
  const char* refused[] = {
      "REDE NUM1 PT0.5, -0.5;",
      "REDE NUM1 PT0.5, -0;",
      "REDE NUM1 PT0.5, -1e-9 more;",
      "REDE NUM2 PT0.5, -0.25 PT0.5,0.5;",
      "REDE NUM4 PT5., PT, PT5., PT, -0,;",  // the fuzzer's input
  };
  for (const char* text : refused) {
    FilterWithPoint holder;
    holder.filter.SetParams(text);
    EXPECT_TRUE(holder.Unchanged()) << text;
  }
  const std::pair<const char*, const char*> accepted[] = {
      {"REDE NUM1 PT0.5, 0.25;", "REDE NUM1 PT0.500,0.250,3.00;"},
      {"REDE NUM1 PT0.5, 1e2;", "REDE NUM1 PT0.500,100.000,3.00;"},
      {"REDE NUM2 PT0.5, PT0.5,0.5;", "REDE NUM2 PT0.500,0.000,3.00 PT0.500,0.500,3.00;"},
  };
  for (const auto& [text, written] : accepted) {
    TRedEyeFilter filter;
    filter.SetParams(text);
    EXPECT_STREQ(filter.GetParams(), written) << text;
    TRedEyeFilter again;
    again.SetParams(filter.GetParams());
    EXPECT_STREQ(again.GetParams(), written) << "written text does not read back";
  }
}

// ---------------------------------------------------------------- bytes 0x80..0xFF

TEST(HostileParamText, HighBytesNeverPassForBlanksDigitsOrSeparators) {
  for (int value = 0x80; value <= 0xFF; ++value) {
    const std::string byte(1, static_cast<char>(value));
    SCOPED_TRACE(value);
    const std::string refused[] = {
        byte + "EDE NUM1 PT0.5,0.45;",                    // in the type code
        "REDE" + byte + "NUM1 PT0.5,0.45;",               // for the blank before NUM
        "REDE NUM1" + byte + "PT0.5,0.45;",               // for the blank before PT
        "REDE NUM1 PT" + byte + "0.5,0.45;",              // before x
        "REDE NUM1 PT0.5" + byte + "0.45;",               // for the ',' after x
        "REDE NUM1 PT0.5,0.45" + byte + ";",              // for the blank or ';' after y
        "REDE NUM2 PT0.5,0.45,3" + byte + " PT0.1,0.1;",  // after an extra that is not the last
    };
    for (const std::string& text : refused) {
      FilterWithPoint holder;
      holder.filter.SetParams(text.c_str());
      EXPECT_TRUE(holder.Unchanged()) << "accepted: " << text;
    }
    const std::pair<std::string, uint32_t> accepted[] = {
        {"REDE NUM1 PT0.5,0.45 " + byte + ";", 1},   // after the last item
        {"REDE NUM1 PT0.5,0.45," + byte + "2;", 1},  // before the last extra: not white space, so 0
        {"REDE NUM" + byte + "1 PT0.5,0.45;", 0},    // before the count: no digits, a count of 0
    };
    for (const auto& [text, count] : accepted) {
      FilterWithPoint holder;
      holder.filter.SetParams(text.c_str());
      EXPECT_FALSE(holder.Unchanged()) << "refused: " << text;
      EXPECT_EQ(holder.filter.GetPointCount(), count) << text;
    }
  }
}

// A filter whose type code has high bytes gets them in its text and matches
// them when reading: the code is compared as bytes, not as signed characters.
TEST(HostileParamText, TypeCodeWithHighBytesRoundTrips) {
  struct HighCodeFilter : TRedEyeFilter {
    uint32_t GetTypeCode() override { return 0xFFC5C4D2; }
  };
  HighCodeFilter filter;
  const std::string text = "\xD2\xC4\xC5\xFF NUM1 PT0.5,0.45;";
  filter.SetParams(text.c_str());
  ASSERT_EQ(filter.GetPointCount(), 1u);
  EXPECT_EQ(std::string(filter.GetParams()), "\xD2\xC4\xC5\xFF NUM1 PT0.500,0.450,3.00;");
  filter.SetParams("REDE NUM0;");
  EXPECT_EQ(filter.GetPointCount(), 1u) << "another filter's code was accepted";
}

}  // namespace
