// Folding for message search, LIKE escaping and white space trimming.
#include <gtest/gtest.h>

#include "bridge/recherche.h"
#include "bridge/text.h"

namespace brimsel::bridge {
namespace {

TEST(PlierTest, FoldsCaseAndAccents) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Élan", "elan"},
      {"ÉLAN élan", "elan elan"},
      {"cœur Œuvre", "coeur oeuvre"},
      {"Æsir æ", "aesir ae"},
      {"àáâãäå ÀÁÂÃÄÅ", "aaaaaa aaaaaa"},
      {"çÇ ñÑ", "cc nn"},
      {"èéêë ìíîï òóôõö ùúûü", "eeee iiii ooooo uuuu"},
      {"ýÝÿŸ", "yyyy"},
      {"ðÐ ÷ øØ þÞ ß", "ðð ÷ øø þþ ß"},  // not folded, only lower-cased
      {"İ", "i"},
      {"ΣΑΣ", "σασ"},                   // the simple mapping: no final sigma
      {"Ǆ", "ǆ"},
      {"ABC xyz 123 %_\\", "abc xyz 123 %_\\"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"😀", "😀"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plier(c.in), c.out) << c.in;
}

TEST(PlierTest, LikePatterns) {
  EXPECT_EQ(motifLike("elan"), "%elan%");
  EXPECT_EQ(motifLike("50%"), "%50\\%%");
  EXPECT_EQ(motifLike("a_b"), "%a\\_b%");
  EXPECT_EQ(motifLike("c:\\x"), "%c:\\\\x%");
  EXPECT_EQ(motifLike(""), "%%");
}

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"), "x");  // NBSP, ideographic, LS, NEL
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");             // zero width: not space
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(trimSpace(" \xA0"), "\xA0");  // a lone continuation byte is not a space
  EXPECT_EQ(trimSpace(" \v\f "), "");
}

TEST(TextTest, FoldEqual) {
  EXPECT_TRUE(foldEqual("cmd", "CMD"));
  EXPECT_TRUE(foldEqual("before_time", "Before_Time"));
  EXPECT_TRUE(foldEqual("key", "\xE2\x84\xAA" "ey"));
  EXPECT_FALSE(foldEqual("cmd", "cmdx"));
  EXPECT_FALSE(foldEqual("cmd", "cm"));
  EXPECT_FALSE(foldEqual("a\xFF", "a\xFE"));
  EXPECT_FALSE(foldEqual("\xFF", "\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace brimsel::bridge
