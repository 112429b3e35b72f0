// The parameter text under a decimal-comma locale (de_DE.UTF-8), as a host in
// such a locale runs the filter: the writer still writes '.', the reader still
// reads '.' and nothing else, and both give what they give in the C locale.
//
// The locale must be installed for these tests to mean anything. Without it
// they are skipped, unless REDEYE_REQUIRE_LOCALE=1 (set by CI), where a
// missing locale fails them.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/RedEyeFilter.h"

namespace {

constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

bool LocaleRequired() {
  const char* value = std::getenv("REDEYE_REQUIRE_LOCALE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

class DecimalCommaLocale : public ::testing::Test {
protected:
  void SetUp() override {
    saved = std::setlocale(LC_ALL, nullptr);
    try {
      // Both the C library's locale and the C++ global one, as a host might set them.
      std::locale::global(std::locale(kDecimalCommaLocale));
    } catch (const std::runtime_error&) {
      if (LocaleRequired()) FAIL() << kDecimalCommaLocale << " is not installed (REDEYE_REQUIRE_LOCALE=1)";
      GTEST_SKIP() << kDecimalCommaLocale << " is not installed";
    }
    active = true;
    // The locale is hostile for real: printf writes a comma and strtod stops at '.'.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%1.3f", 0.25);
    ASSERT_STREQ(probe, "0,250");
    ASSERT_EQ(std::strtod("0.75", nullptr), 0.0);
  }

  void TearDown() override {
    if (active) std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, saved.c_str());
  }

private:
  std::string saved;
  bool active = false;
};

struct TextCase {
  const char* about;
  const char* text;
  uint32_t count;          // points after reading into a filter that had none
  redeye::EyePoint first;  // the first point, when count > 0
  const char* written;     // GetParams afterwards
};

const TextCase kTextCases[] = {
    {"two eyes, as the writer writes them",
     "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;",
     2,
     {0.25f, 0.4f, 3.0f},
     "REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;"},
    {"extra left out", "REDE NUM1 PT0.5,0.45;", 1, {0.5f, 0.45f, 3.0f}, "REDE NUM1 PT0.500,0.450,3.00;"},
    {"comma decimals are separators, not decimals",
     "REDE NUM1 PT0,5,0,45;",
     1,
     {0.0f, 5.0f, 0.0f},
     "REDE NUM1 PT0.000,5.000,0.00;"},
    {"last extra with a blank, then a comma decimal",
     "REDE NUM1 PT0.5,0.5, 2,5;",
     1,
     {0.5f, 0.5f, 2.0f},
     "REDE NUM1 PT0.500,0.500,2.00;"},
    {"last extra with an exponent",
     "REDE NUM1 PT0.1,0.1,1e2;",
     1,
     {0.1f, 0.1f, 100.0f},
     "REDE NUM1 PT0.100,0.100,100.00;"},
    {"last extra negative", "REDE NUM1 PT0.5,0.45,-3;", 1, {0.5f, 0.45f, -3.0f}, "REDE NUM1 PT0.500,0.450,-3.00;"},
    {"no digit before the point", "REDE NUM1 PT.5,.25;", 1, {0.5f, 0.25f, 3.0f}, "REDE NUM1 PT0.500,0.250,3.00;"},
    {"second point ends the number", "REDE NUM1 PT1.2.3,0.5;", 1, {1.2f, 0.5f, 3.0f}, "REDE NUM1 PT1.200,0.500,3.00;"},
    {"largest float, no thousands separators",
     "REDE NUM1 PT340282346638528859811704183484516925440,0.5;",
     1,
     {3.40282346638528859811704183484516925440e38f, 0.5f, 3.0f},
     "REDE NUM1 PT340282346638528859811704183484516925440.000,0.500,3.00;"},
    {"rounding to three decimals",
     "REDE NUM1 PT0.0005,0.0015,0.125;",
     1,
     {0.0005f, 0.0015f, 0.125f},
     "REDE NUM1 PT0.001,0.002,0.12;"},
    {"no points", "REDE NUM0;", 0, {}, "REDE NUM0;"},
};

TEST_F(DecimalCommaLocale, ReaderAndWriterKeepTheDecimalPoint) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.about);
    TRedEyeFilter filter;
    filter.SetParams(c.text);
    ASSERT_EQ(filter.GetPointCount(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(filter.GetPoints()[0].x, c.first.x);
      EXPECT_EQ(filter.GetPoints()[0].y, c.first.y);
      EXPECT_EQ(filter.GetPoints()[0].extra, c.first.extra);
    }
    EXPECT_STREQ(filter.GetParams(), c.written);
  }
}

// Random points give the same text under the decimal-comma locale as under C,
// and the text reads back under either.
TEST_F(DecimalCommaLocale, WriterGivesTheSameTextAsInTheCLocale) {
  std::mt19937 random(6);
  std::uniform_real_distribution<float> fraction(-2.0f, 2.0f);
  std::string text = "REDE NUM200";
  for (int i = 0; i < 200; ++i) {
    char item[96];
    // Built with the decimal point by hand: snprintf would write commas here.
    const auto piece = [](float value) {
      const long long thousandths = static_cast<long long>(std::abs(value) * 1000.0f);
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%lld.%03lld", thousandths / 1000, thousandths % 1000);
      return std::string(buffer);
    };
    std::snprintf(item, sizeof item, " PT%s,%s,%s", piece(fraction(random)).c_str(), piece(fraction(random)).c_str(),
                  piece(fraction(random)).c_str());
    text += item;
  }
  text += ";";

  TRedEyeFilter underComma;
  underComma.SetParams(text.c_str());
  ASSERT_EQ(underComma.GetPointCount(), 200u);
  const std::string writtenUnderComma = underComma.GetParams();

  std::locale::global(std::locale::classic());
  TRedEyeFilter underC;
  underC.SetParams(text.c_str());
  const std::string writtenUnderC = underC.GetParams();
  TRedEyeFilter again;
  again.SetParams(writtenUnderComma.c_str());
  std::locale::global(std::locale(kDecimalCommaLocale));

  EXPECT_EQ(writtenUnderComma, writtenUnderC);
  ASSERT_EQ(again.GetPointCount(), 200u);
  EXPECT_EQ(writtenUnderComma, again.GetParams());
}

}  // namespace
