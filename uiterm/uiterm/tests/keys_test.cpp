/*
 * Checks the key table and its conversions from several sides. Listed keys go to a name, text and
 * JSON and back, Alt names are compared with their base names, and chosen constants are pinned to
 * numbers. Values without a name and malformed input must fail with exact messages, and the JSON
 * string helpers are tested alone. The tests share no state, but a key added to the table changes
 * the counts 141 and 82 checked here.
 */
#include "uiterm/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace uiterm {
namespace {

TEST(KeysTest, EveryNamedKeyRoundTripsThroughAllTextForms) {
  ASSERT_EQ(AllKeys().size(), 141u);
  std::set<std::string> names;
  uint32_t prev = 0;
  bool first = true;
  for (Key k : AllKeys()) {
    // The smallest key has the value 0, so comparing it with the initial prev of 0 would fail; the
    // first round skips the check.
    if (!first) {
      EXPECT_LT(prev, k.value) << "list must be strictly ascending";
    }
    first = false;
    prev = k.value;
    const std::string name = k.String();
    EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    // rfind with position 0 matches only at the start, so this is a prefix test. "Key(" opens the
    // text that String gives for a value without a name.
    EXPECT_NE(name.rfind("Key(", 0), 0u) << k.value << " has no name";
    auto back = KeyString(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, k);
    EXPECT_EQ(KeyMarshalText(k), name);
    EXPECT_EQ(KeyUnmarshalText(name).value(), k);
    EXPECT_EQ(KeyMarshalJSON(k), "\"" + name + "\"");
    EXPECT_EQ(KeyUnmarshalJSON(KeyMarshalJSON(k)).value(), k);
    EXPECT_TRUE(IsAKey(k));
  }
}

// Every Alt value is named after the value 65536 below it, except the Alt
// letters, whose base is the letter itself; mouse keys have no Alt form.
TEST(KeysTest, AltNamesFollowTheirBaseNames) {
  int altCount = 0;
  for (Key k : AllKeys()) {
    if (k.value < KeyAltOffset) continue;
    ++altCount;
    const std::string name = k.String();
    ASSERT_EQ(name.rfind("alt_", 0), 0u) << name;
    const uint32_t base = k.value - KeyAltOffset;
    // For example, 65633 - 65536 is 97, the letter a, so the name is "alt_a". A plain letter is
    // not a named key, so it cannot take the other branch, where 131071 - 65536 = 65535 turns "f1"
    // into "alt_f1".
    if (base >= 'a' && base <= 'z') {
      EXPECT_EQ(name, std::string("alt_") + static_cast<char>(base));
    } else {
      ASSERT_TRUE(IsAKey(Key{base})) << name;
      EXPECT_EQ(name, "alt_" + Key{base}.String());
      EXPECT_NE(Key{base}.String().rfind("mouse_", 0), 0u);
    }
  }
  // With the 59 keys below the offset this makes the 141 of the whole table.
  EXPECT_EQ(altCount, 82);
}

TEST(KeysTest, ConstantsCarryTheTableValues) {
  struct Case {
    Key key;
    uint32_t value;
    const char* name;
  };
  // Constants that share a value share one name: KeyCtrlTilde, KeyCtrl2 and KeyCtrlSpace are all 0
  // and print as "ctrl_tilde". The name says nothing about which constant was written.
  const Case cases[] = {
      {KeyCtrlTilde, 0, "ctrl_tilde"},
      {KeyCtrl2, 0, "ctrl_tilde"},
      {KeyCtrlSpace, 0, "ctrl_tilde"},
      {KeyCtrlC, 3, "ctrl_c"},
      {KeyBackspace, 8, "backspace"},
      {KeyCtrlH, 8, "backspace"},
      {KeyCtrlI, 9, "tab"},
      {KeyCtrlM, 13, "enter"},
      {KeyCtrl3, 27, "esc"},
      {KeyCtrlLsqBracket, 27, "esc"},
      {KeyCtrlBackslash, 28, "ctrl4"},
      {KeyCtrlRsqBracket, 29, "ctrl5"},
      {KeyCtrl6, 30, "ctrl6"},
      {KeyCtrlUnderscore, 31, "ctrl7"},
      {KeySpace, 32, "space"},
      {KeyCtrl8, 127, "backspace2"},
      {MouseRight, 65511, "mouse_right"},
      {MouseLeft, 65513, "mouse_left"},
      {KeyArrowRight, 65514, "arrow_right"},
      {KeyPgup, 65519, "pgup"},
      {KeyInsert, 65523, "insert"},
      {KeyF12, 65524, "f12"},
      {KeyF1, 65535, "f1"},
      {KeyAltCtrlTilde, 65536, "alt_ctrl_tilde"},
      {KeyAltCtrlSpace, 65536, "alt_ctrl_tilde"},
      {KeyAltCtrlH, 65544, "alt_backspace"},
      {KeyAltTab, 65545, "alt_tab"},
      {KeyAltEnter, 65549, "alt_enter"},
      {KeyAltEsc, 65563, "alt_esc"},
      {KeyAltSpace, 65568, "alt_space"},
      {KeyAltA, 65633, "alt_a"},
      {KeyAltZ, 65658, "alt_z"},
      {KeyAltCtrl8, 65663, "alt_backspace2"},
      {KeyAltArrowRight, 131050, "alt_arrow_right"},
      {KeyAltPgdn, 131054, "alt_pgdn"},
      {KeyAltF1, 131071, "alt_f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.value, c.value) << c.name;
    EXPECT_EQ(c.key.String(), c.name) << c.value;
  }
}

TEST(KeysTest, UnnamedValues) {
  // Alt with an upper-case letter, a gap between the blocks, the Alt mouse
  // values that do not exist, and values past the last block.
  for (uint32_t v : {65601u, 70000u, 33u, 126u, 128u, 65510u, 131047u, 131048u, 131049u, 131072u, 65632u,
                     65659u, 65569u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(IsAKey(Key{v})) << v;
    // A value without a name still prints, with its number in decimal, and goes into JSON the same
    // way.
    EXPECT_EQ(Key{v}.String(), "Key(" + std::to_string(v) + ")");
    EXPECT_EQ(KeyMarshalJSON(Key{v}), "\"Key(" + std::to_string(v) + ")\"");
  }
  // Exactly 141 values are keys; count them without the table.
  int n = 0;
  // The bound lies above the largest key, 131071, so the count takes in all the blocks and the
  // gaps between them.
  for (uint32_t v = 0; v < 140000; ++v) n += IsAKey(Key{v}) ? 1 : 0;
  EXPECT_EQ(n, 141);
}

TEST(KeysTest, UnknownNamesFail) {
  // Matching is exact in case and spaces. "Key(65535)" fails although 65535 is f1: the text for
  // unnamed values is not read back.
  for (const char* name : {"F1", "", "talk", "alt_", "Key(65535)", "f1 ", " f1", "alt_A", "mouse_release"}) {
    auto r = KeyString(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), std::string(name) + " does not belong to Key values");
    EXPECT_EQ(KeyUnmarshalText(name).error(), r.error());
  }
}

TEST(KeysTest, UnmarshalJSON) {
  struct Case {
    std::string json;
    bool ok;
    uint32_t value;
    std::string error;
  };
  // Two kinds of failure: input that is not a single well-formed JSON string is quoted back raw,
  // while a proper string with an unknown name reports the decoded name. White space around the
  // string is accepted. In the row ending in a backslash and a quote, that quote is escaped, so
  // the string never closes.
  const Case cases[] = {
      {R"("f1")", true, 65535, ""},
      {" \t\"alt_f1\"\n", true, 131071, ""},
      {R"("\u0066\u0031")", true, 65535, ""},  // escaped "f1"
      {R"("alt\u005fa")", true, 65633, ""},
      {R"("F1")", false, 0, "F1 does not belong to Key values"},
      {R"("")", false, 0, " does not belong to Key values"},
      {R"("a\"b")", false, 0, "a\"b does not belong to Key values"},
      {"65535", false, 0, "Key should be a string, got 65535"},
      {"null", false, 0, "Key should be a string, got null"},
      {R"(["f1"])", false, 0, R"(Key should be a string, got ["f1"])"},
      {R"("f1)", false, 0, R"(Key should be a string, got "f1)"},
      {R"("f1\")", false, 0, R"(Key should be a string, got "f1\")"},
      {R"("f1" "f2")", false, 0, R"(Key should be a string, got "f1" "f2")"},
      {R"("\x41")", false, 0, R"(Key should be a string, got "\x41")"},
      {R"("\u12")", false, 0, R"(Key should be a string, got "\u12")"},
      {"\"f\n1\"", false, 0, "Key should be a string, got \"f\n1\""},
      {"", false, 0, "Key should be a string, got "},
  };
  for (const auto& c : cases) {
    auto r = KeyUnmarshalJSON(c.json);
    if (c.ok) {
      // The streamed r.error() is evaluated only when the assertion fails, and then r does hold an
      // error.
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(r->value, c.value) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(KeysTest, JSONStringsRoundTrip) {
  // The explicit length of 5 keeps the zero byte and the x after it; without it the text would end
  // at "nul".
  const std::string texts[] = {
      "",    "plain",       "quote\" back\\ slash/", "\b\f\n\r\t", std::string("nul\0x", 5), "\x1b[31m\x7f",
      "é€😀", "\xff\xfe bad"};
  for (const auto& s : texts) {
    const std::string q = JSONQuote(s);
    // Unsigned, because bytes from 0x80 up could be negative as plain char and would fail the
    // comparison.
    for (unsigned char c : q) EXPECT_GE(c, 0x20) << "raw control in " << q;
    auto back = JSONUnquote(q);
    ASSERT_TRUE(back.has_value()) << q;
    // The one text that cannot come back unchanged: each of its two invalid bytes turns into a
    // replacement character of three bytes.
    if (s == "\xff\xfe bad") {
      EXPECT_EQ(*back, "\xef\xbf\xbd\xef\xbf\xbd bad");  // invalid bytes become U+FFFD
    } else {
      EXPECT_EQ(*back, s);
    }
  }
  // A surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
  EXPECT_EQ(JSONUnquote(R"("\ud83d\ude00")").value(), "😀");
  // A high surrogate without its low half becomes U+FFFD, and the text after it is kept.
  EXPECT_EQ(JSONUnquote(R"("\ud83d x")").value(), "\xef\xbf\xbd x");
  EXPECT_EQ(JSONUnquote(R"("\u00E9\/")").value(), "é/");
}

}  // namespace
}  // namespace uiterm
