// TString: appending, growth, a piece from the text itself, and failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/String.h"

namespace {

using host::TString;

// The conversion must give a readable empty text, not null, even before anything was appended.
TEST(TString, StartsEmptyWithATerminatedText) {
  TString text;
  EXPECT_EQ(text.Length(), 0);
  ASSERT_NE(static_cast<char*>(text), nullptr);
  EXPECT_STREQ(static_cast<char*>(text), "");
  EXPECT_FALSE(text.Failed());
}

TEST(TString, AppendsPiecesInOrder) {
  TString text;
  text += "REDE";
  text += " NUM1";
  text += "";
  // A null piece counts as empty: it adds nothing and does not mark the text as failed. The length
  // below is 4 + 5 + 20 = 29.
  text += nullptr;
  text += " PT0.250,0.400,3.00;";
  EXPECT_STREQ(static_cast<char*>(text), "REDE NUM1 PT0.250,0.400,3.00;");
  EXPECT_EQ(text.Length(), 29);
  EXPECT_FALSE(text.Failed());
}

TEST(TString, GrowsThroughManyAppends) {
  TString text;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = " PT" + std::to_string(i);
    text += piece.c_str();
    expected += piece;
  }
  EXPECT_EQ(text.Length(), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(static_cast<char*>(text)), expected);
}

TEST(TString, AppendsAPieceOfItself) {
  TString text;
  text += "abcdefgh";
  // The piece lies in the storage being replaced, so the old block must stay readable until the
  // piece is copied.
  text += static_cast<char*>(text);  // grows while reading its own text
  EXPECT_STREQ(static_cast<char*>(text), "abcdefghabcdefgh");
  // The piece is the final "gh" of 16 characters. Its terminating zero stands where the first new
  // character goes, so its length must be known before copying starts; copying up to the zero
  // would overwrite that zero and run on.
  text += static_cast<char*>(text) + 14;  // fits without growing
  EXPECT_STREQ(static_cast<char*>(text), "abcdefghabcdefghgh");
  EXPECT_EQ(text.Length(), 18);
}

class StringGrowth : public ::testing::Test {
protected:
  // The hook outlives a single test, so it is removed here even when an assertion has ended the
  // test early.
  void TearDown() override { host::testing::SetStringGrowHook(nullptr); }
  // A nonzero result makes the growth fail, whatever size is asked for.
  static int Refuse(std::size_t) { return 1; }
};

TEST_F(StringGrowth, FailedGrowthKeepsTheTextAndIsMarked) {
  TString text;
  text += "REDE";
  host::testing::SetStringGrowHook(&Refuse);
  text += " a piece longer than the storage held so far";
  EXPECT_TRUE(text.Failed());
  EXPECT_STREQ(static_cast<char*>(text), "REDE");
  EXPECT_EQ(text.Length(), 4);
  host::testing::SetStringGrowHook(nullptr);
  // With the hook removed, appending works again on the kept text; only the failure mark remains.
  text += ";";
  EXPECT_STREQ(static_cast<char*>(text), "REDE;");
  EXPECT_TRUE(text.Failed()) << "the mark stays, so a text with a lost piece is never taken as whole";
}

// No storage was ever obtained here, yet the conversion must still yield a valid empty text.
TEST_F(StringGrowth, FirstAppendWithoutStorageLeavesAnEmptyText) {
  host::testing::SetStringGrowHook(&Refuse);
  TString text;
  text += "REDE";
  EXPECT_TRUE(text.Failed());
  EXPECT_EQ(text.Length(), 0);
  EXPECT_STREQ(static_cast<char*>(text), "");
}

}  // namespace
