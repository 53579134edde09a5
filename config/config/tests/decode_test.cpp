// Reading and writing the document: the default file, round trips, partial
// files, the strict decoder's errors and the hot-key record.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "config/testing/test_util.h"
#include "config/user_config.h"
#include "config/yaml_strict.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteAll;

// What the first start writes when there is no file.
constexpr std::string_view kGoldenDefault =
    "hotkeys:\n"
    "  talk: f1\n"
    "  volumedown: f5\n"
    "  volumeup: f6\n"
    "  exit: f10\n"
    "  toggletimestamps: f3\n"
    "  switchviews: tab\n"
    "  clearoutput: null\n"
    "  scrollup: pgup\n"
    "  scrolldown: pgdn\n"
    "  scrolltotop: null\n"
    "  scrolltobottom: null\n"
    "micvolume: 1\n"
    "inputdevice: \"\"\n"
    "outputdevice: \"\"\n"
    "servers: []\n"
    "defaultserver: localhost:64738\n"
    "username: \"\"\n"
    "notifycommand: \"\"\n";

// NewConfig on a path where no file exists has to succeed and hold the defaults, so that the save
// that follows can write a complete document from them. The text is compared byte for byte, so a
// change in key order, indentation or quoting fails here as well as a changed value.
TEST(ConfigFile, NoFileStartUpSaveWritesTheDefaultDocument) {
  ScratchDir dir;
  const std::string fn = dir / "tolvan.yaml";
  auto c = NewConfig(fn);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->SaveConfig());
  EXPECT_EQ(ReadAll(fn), kGoldenDefault);

  // The defaults as the application sees them.
  const Hotkeys& h = (*c)->GetHotkeys();
  // Getters are checked apart from the text because the two don't show the same things. Mute is F7
  // and Deafen is F8 here, for example, yet kGoldenDefault has no line for either.
  EXPECT_EQ(h.Talk, uiterm::KeyF1);
  EXPECT_EQ(h.VolumeDown, uiterm::KeyF5);
  EXPECT_EQ(h.VolumeUp, uiterm::KeyF6);
  EXPECT_EQ(h.Exit, uiterm::KeyF10);
  EXPECT_EQ(h.ToggleTimestamps, uiterm::KeyF3);
  EXPECT_EQ(h.SwitchViews, uiterm::KeyTab);
  EXPECT_EQ(h.ClearOutput, std::nullopt);
  EXPECT_EQ(h.ScrollUp, uiterm::KeyPgup);
  EXPECT_EQ(h.ScrollDown, uiterm::KeyPgdn);
  EXPECT_EQ(h.ScrollToTop, std::nullopt);
  EXPECT_EQ(h.ScrollToBottom, std::nullopt);
  EXPECT_EQ(h.MicVolumeUp, std::nullopt);
  EXPECT_EQ(h.MicVolumeDown, std::nullopt);
  // Tab is bound twice by default, to Complete here and to SwitchViews above, so a key shared by
  // two actions is a valid state of the record.
  EXPECT_EQ(h.Complete, uiterm::KeyTab);
  EXPECT_EQ(h.Mute, uiterm::KeyF7);
  EXPECT_EQ(h.Deafen, uiterm::KeyF8);
  EXPECT_EQ(h.Register, std::nullopt);
  EXPECT_EQ((*c)->GetMicVolume(), 1.0f);
  EXPECT_EQ((*c)->GetDefaultServer(), "localhost:64738");
  EXPECT_EQ((*c)->GetUsername(), "");
  EXPECT_EQ((*c)->GetNotifyCommand(), "");
  EXPECT_EQ((*c)->GetInputDevice(), "");
  EXPECT_EQ((*c)->GetOutputDevice(), "");
}

// The three texts have nothing in them, nothing but a comment, and every line the default save
// writes. All must decode to the same value. For kGoldenDefault this also means that reading a
// saved default file doesn't mark any optional setting as set, or the comparison with
// DefaultConfig() would fail.
TEST(ConfigFile, EmptyFileAndDefaultTextBothGiveTheDefaults) {
  for (std::string_view text : {std::string_view(""), std::string_view("# nothing yet\n"), kGoldenDefault}) {
    auto d = DecodeConfig(text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, DefaultConfig()) << text;
  }
}

// A document with something unusual in every field.
exportableConfig Unusual() {
  // Starting from the defaults keeps the fields not touched below valid. Hotkeys is an optional
  // record, and going through -> below relies on DefaultConfig() having filled it.
  exportableConfig c = DefaultConfig();
  c.Hotkeys->Talk = uiterm::KeyAltF1;
  c.Hotkeys->Exit = std::nullopt;
  c.Hotkeys->ClearOutput = uiterm::KeyCtrlTilde;  // value 0 is a key, not "no key"
  c.Hotkeys->ScrollToTop = uiterm::KeyAltBackspace2;
  c.Hotkeys->SwitchViews = uiterm::KeySpace;
  c.Hotkeys->MicVolumeUp = uiterm::KeyAltF12;  // MicVolumeDown stays unbound
  c.Hotkeys->Complete = std::nullopt;
  c.Hotkeys->Mute = uiterm::KeyF12;
  // Deafen has a default key, so having none is a difference that must reach the text as null. If
  // the writer left the line out, reading would bring F8 back.
  c.Hotkeys->Deafen = std::nullopt;
  c.Hotkeys->Register = uiterm::KeyCtrlR;
  c.ChatLog = false;
  // Zero is the lowest history the decoder accepts. It has to survive as a set value and not be
  // taken for "not set", which the getter would report as 50.
  c.ChatLogHistory = 0;
  c.WideLayout = true;
  // The colon followed by a space would end a key in a plain YAML scalar, and the path also holds
  // a letter outside ASCII, so this value tests quoting and UTF-8 together.
  c.Identity = "/home/j\u00fcrgen/.tolvan: identity.pem";
  // False is also what the getter reports when the setting is absent. Setting it here checks that
  // "set to false" and "not set" stay different through a round trip.
  c.ForceTunnel = false;
  // 0.1 has no exact binary form, so the text must carry enough digits to give back the very same
  // float.
  c.MicVolume = 0.1f;
  c.InputDevice = "OpenAL Soft on Built-in Audio: \"Analog\" #2";
  // A device whose name is the word null must come back as that text. Written without quotes it
  // would be read as a null setting and turn into the default, an empty string.
  c.OutputDevice = "null";
  // An opening bracket at the start of a plain scalar begins a flow list in YAML, so an IPv6
  // address with a port depends on the writer quoting it.
  c.DefaultServer = "[2001:db8::1]:64739";
  c.Username = "true";
  // Both kinds of quote, a line feed and a number sign at the start of a line meet in one value.
  // It must also pass the notification scanner when it is decoded: the placeholders stand inside
  // closed apostrophes and closed double quotes, which the scanner accepts.
  c.NotifyCommand = "notify-send -- '%event' \"%who: %what\"\n# not a comment";
  // The list mixes entries that could be confused or lost: one host under two ports, a host named
  // like YAML's null, a port of -1, a server without users, an empty user name, a name made of
  // digits, and a user name that starts like a list item. Boost takes both ends of its range, 0
  // and 65535, and the volume 1e-7 needs an exponent.
  c.Servers = std::vector<server>{
      server{
          "example.org",
          64738,
          {eUser{"Jürgen", 3, 0.25f}, eUser{"123", 0, 1e-7f}, eUser{"", 65535, 2.5f}},
          "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"},
      server{"example.org", 1234, {}},
      server{"~", -1, {eUser{"- dash", 1, 1.0f}}},
  };
  return c;
}

// The first half checks the encoder and decoder on text in memory. The second half runs the same
// text through Config and the disk, so a failure there alone points at loading or saving and not
// at the format.
TEST(ConfigFile, RoundTripKeepsEveryValue) {
  const exportableConfig want = Unusual();
  auto text = EncodeConfig(want);
  ASSERT_TRUE(text) << text.error().Message();
  auto got = DecodeConfig(*text);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << *text;
  EXPECT_EQ(*got, want) << *text;

  // Through the file: save, load into a second object, save again; the two
  // files are the same text.
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  // The file is written with the tests' own helper and not with SaveConfig, so the load below is
  // tested on text known to equal the encoder's output.
  WriteAll(fn, *text);
  auto first = NewConfig(fn);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Snapshot(), want);
  ASSERT_TRUE((*first)->SaveConfig());
  const std::string saved = ReadAll(fn);
  // Loading and saving again without a change must give the same bytes. This holds the writer to
  // one spelling for each value, so a user's file doesn't change merely because the program saved
  // it.
  EXPECT_EQ(saved, *text);
  auto second = NewConfig(fn);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->Snapshot(), want);
}

// The username setting is a string, so any text must read back as itself. Values another YAML
// reader could take for a boolean, null or number are written in quotes; near misses stay plain,
// so that the file isn't quoted more than it needs.
TEST(ConfigFile, StringsThatLookLikeOtherTypesAreQuoted) {
  struct Case {
    const char* value;
    const char* written;
  };
  // The plain cases mark the edges of the number forms. 1:30 is a base 60 number and gets quotes;
  // 1:60 isn't, as a part after a colon ends at 59, and 0:30 isn't, as it starts with 0. 0x and 1e
  // lack digits, 0b2 has a digit binary doesn't know, -.nan has a sign that .nan doesn't take, and
  // truE mixes case. The literal with \x01 is split in two because the b after it is a hex digit
  // and would join the escape.
  const Case cases[] = {
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-1.5", "\"-1.5\""},
      {"0x1F", "\"0x1F\""},
      {"1:30", "\"1:30\""},
      {".inf", "\".inf\""},
      {"1e3", "\"1e3\""},
      {"", "\"\""},
      {"0b1010", "\"0b1010\""},
      {"0o17", "\"0o17\""},
      {"017", "\"017\""},
      {"1_000", "\"1_000\""},
      {"-1:30:00", "\"-1:30:00\""},
      {"1:30.5", "\"1:30.5\""},
      {"+.5", "\"+.5\""},
      {"1.", "\"1.\""},
      {".", "\".\""},
      {"1.5e-3", "\"1.5e-3\""},
      {"-.INF", "\"-.INF\""},
      {".NaN", "\".NaN\""},
      {"YES", "\"YES\""},
      {"OFF", "\"OFF\""},
      // Characters a plain scalar cannot carry as they are: a carriage
      // return reads back as a line break.
      {"71z\r", "\"71z\\r\""},
      {"a\x01"
       "b",
       "\"a\\x01b\""},
      {"a\u0085b", "\"a\\x85b\""},
      {"\ufeffab", "\"\\ufeffab\""},
      {"a\u2028b", "\"a\u2028b\""},
      {"1:60", "1:60"},
      {"0:30", "0:30"},
      {"0x", "0x"},
      {"0b2", "0b2"},
      {"1e", "1e"},
      {"1e+", "1e+"},
      {"-.nan", "-.nan"},
      {"yess", "yess"},
      {"truE", "truE"},
      {"12a", "12a"},
      {"alice", "alice"},
      {"localhost:64738", "localhost:64738"},
      {"127.0.0.1:64738", "127.0.0.1:64738"},
      {"f1", "f1"},
  };
  for (const auto& c : cases) {
    exportableConfig doc = DefaultConfig();
    doc.Username = c.value;
    auto text = EncodeConfig(doc);
    ASSERT_TRUE(text);
    // The line feeds on both sides make this a match of the whole line. Quotes where none are
    // expected fail just as missing ones do, and so does text left over after the value.
    EXPECT_THAT(*text, HasSubstr(std::string("\nusername: ") + c.written + "\n")) << c.value;
    auto back = DecodeConfig(*text);
    ASSERT_TRUE(back) << back.error().Message();
    // The written form alone doesn't prove much: an escape such as \x85 must also turn back into
    // the UTF-8 bytes of the original character.
    EXPECT_EQ(*back->Username, c.value);
  }
}

// A server reports any name it likes and the update path stores every one,
// so a saved user entry may hold a name of a million characters of any kind.
// The forms only the quoting decision tells apart are long enough to have
// overflowed the stack when that decision recursed per character.
TEST(ConfigFile, LongNamesRoundTrip) {
  constexpr size_t kMillion = 1'000'000;
  // The forms that need the longest look before the decision, such as hexadecimal or base 60, use
  // this shorter length.
  constexpr size_t kLong = 100'000;
  // Repeats a unit n times. Callers divide the wanted length by the size of the unit:
  // times("true", kMillion / 4) gives 250,000 copies, 1,000,000 characters. Where the division
  // leaves a remainder the length is approximate, which is enough here.
  auto times = [](std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* what;
    std::string name;
    // Whether the value must start with a quote of either kind. The exact text isn't compared, as
    // in the shorter test above, because only the decision and the round trip matter here.
    bool quoted;
  };
  // Several cases come in pairs that differ at the very end or in one part: a run of sevens is a
  // number, the same run with an x after it is a word, so the decision can't be made before the
  // last character. The long exponent is far beyond any float and still needs quotes, because what
  // counts is the form of the text and not whether the number can be held.
  const Case cases[] = {
      {"digits", std::string(kMillion, '7'), true},
      {"letters", std::string(kMillion, 'a'), false},
      {"true-like words", times("true", kMillion / 4), false},
      {"float", "-0." + std::string(kMillion, '3'), true},
      {"spaces", std::string(kMillion, ' '), true},
      {"unicode", times("J\u00fcrgen\u6f22\u5b57\U0001F600", kMillion / 16), false},
      {"digits then a letter", std::string(kLong, '7') + "x", false},
      {"digits with underscores", times("1_", kLong / 2), true},
      {"hexadecimal", "0x" + times("fF", kLong / 2), true},
      {"octal", "0o" + std::string(kLong, '7'), true},
      {"binary", "0b" + times("01", kLong / 2), true},
      {"base 60", "1" + times(":30", kLong / 3), true},
      {"base 60 with a fraction", "1" + times(":59", kLong / 3) + "." + std::string(kLong, '5'), true},
      {"long exponent", "1e" + std::string(kLong, '9'), true},
      {"float-like then text", times("1.5e3", kLong / 5) + "z", false},
      {"tabs and line feeds", times("\t\n", kLong / 2), true},
  };
  // The six spaces are the indentation of a user inside a server's list. The leading line feed
  // keeps the search from matching anywhere but at the start of a line.
  constexpr std::string_view kEntry = "\n      - username: ";
  for (const auto& c : cases) {
    // Names the case in any failure below, since the user name itself is far too long to print.
    SCOPED_TRACE(c.what);
    exportableConfig doc = DefaultConfig();
    doc.Servers = std::vector<server>{server{"example.org", 64738, {eUser{c.name, 1, 0.5f}}}};
    auto text = EncodeConfig(doc);
    ASSERT_TRUE(text) << text.error().Message();
    const size_t at = text->find(kEntry);
    // The position has to be known before it is used: npos plus the entry's size would wrap round
    // to a small index and test an unrelated character.
    ASSERT_NE(at, std::string::npos);
    const char first = (*text)[at + kEntry.size()];
    EXPECT_EQ(first == '"' || first == '\'', c.quoted);
    auto back = DecodeConfig(*text);
    // The message is cut to 200 characters because a decoding error may quote the value it
    // refuses, which here can be a million characters long.
    ASSERT_TRUE(back) << back.error().Message().substr(0, 200);
    ASSERT_EQ(back->Servers->size(), 1u);
    ASSERT_EQ((*back->Servers)[0].Users.size(), 1u);
    // Not EXPECT_EQ: a failure would print both million-character names.
    EXPECT_TRUE((*back->Servers)[0].Users[0].Username == c.name);
  }
}

// A volume of 1.0 is written as 1, without a point, and 1.5 as 1.5. The defaults rely on this too,
// as kGoldenDefault holds "micvolume: 1".
TEST(ConfigFile, NumbersAreWrittenInTheirShortestForm) {
  exportableConfig c = DefaultConfig();
  c.MicVolume = 1.5f;
  c.Servers = std::vector<server>{server{"h", 64738, {eUser{"u", 2, 1.0f}}}};
  auto text = EncodeConfig(c);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("micvolume: 1.5\n"));
  // The expected text runs without a gap from servers to defaultserver, so it fixes the order and
  // indentation of the keys and also shows that a server without a pin gets no line for one.
  EXPECT_THAT(*text, HasSubstr("servers:\n"
                               "  - host: h\n"
                               "    port: 64738\n"
                               "    users:\n"
                               "      - username: u\n"
                               "        boost: 2\n"
                               "        volume: 1\n"
                               "defaultserver:"));
}

// FormatFloat and ParseFloat must be exact inverses, as a value that drifted by one bit would make
// a file differ from the settings it was saved from. Infinities use YAML's words with a leading
// point.
TEST(ConfigFile, FloatTextFormsReadBackExactly) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {-2.25f, "-2.25"},
      {1e-7f, "1e-07"},
      {3e38f, "3e+38"},
      {std::numeric_limits<float>::infinity(), ".inf"},
      {-std::numeric_limits<float>::infinity(), "-.inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FormatFloat(c.v), c.text);
    auto back = detail::ParseFloat(detail::FormatFloat(c.v));
    ASSERT_TRUE(back) << c.text;
    // The bytes are compared and not the values, so a lost sign on a zero would also count as a
    // difference if such a case were added.
    EXPECT_EQ(std::memcmp(&*back, &c.v, sizeof(float)), 0) << c.text;
  }
  // NaN stands outside the table because it isn't equal to itself and its bits may differ after a
  // round trip; being some NaN is all that is asked of it.
  EXPECT_EQ(detail::FormatFloat(std::numeric_limits<float>::quiet_NaN()), ".nan");
  auto nan = detail::ParseFloat(".nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // Forms a person may type but FormatFloat doesn't write: a plus sign, a missing zero before the
  // point, a whole number, another case for infinity.
  for (const char* ok : {"+1.5", "1e3", ".5", "7", ".Inf", "+.inf"})
    EXPECT_TRUE(detail::ParseFloat(ok)) << ok;
  // Much of this is what the C library's strtof would take: "inf", "nan", "0x10", a leading space,
  // or the "1.5" in front of "abc". The parser must be stricter and use the whole text. "1_000" is
  // refused as well, although the writer puts quotes round a string of that form.
  for (const char* bad : {"", "+", "inf", "nan", "infinity", "0x10", "1.5abc", "1,5", " 1", "1_000"}) {
    EXPECT_FALSE(detail::ParseFloat(bad)) << bad;
  }
}

TEST(ConfigFile, ServerPinIsKeptAndOnlyWrittenWhenSet) {
  ScratchDir dir;
  const std::string fn = dir / "tolvan.yaml";
  const std::string upper =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  std::string lower = upper;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The file holds one server with a pin in capitals and one without a pin, so that both the
  // change of case and the absence can be checked after a save.
  WriteAll(fn, "servers:\n  - host: pinned.example\n    port: 64738\n    certificate: \"" + upper +
                   "\"\n  - host: other.example\n    port: 1\n");
  auto c = NewConfig(fn);
  ASSERT_TRUE(c) << c.error().Message();
  // The pin is the decoded bytes, whichever case the file used.
  const auto pin = (*c)->ServerPin("pinned.example:64738");
  ASSERT_TRUE(pin);
  EXPECT_EQ(quorle::FormatFingerprint(*pin), lower);
  // No pin is reported as an empty optional, and a pin belongs to host and port together: the next
  // line asks for the pinned host at port 1 and must get nothing.
  EXPECT_FALSE((*c)->ServerPin("other.example:1"));
  EXPECT_FALSE((*c)->ServerPin("pinned.example:1"));

  quorle::Fingerprint fresh{};
  fresh.fill(0x5a);
  (*c)->SetServerPin("new.example", fresh);
  // The pin was set under an address without a port and is found under port 64738, so the address
  // is completed with the default port before it is stored. Setting a pin for a server not yet in
  // the list also adds the server.
  EXPECT_EQ((*c)->ServerPin("new.example:64738"), fresh);
  ASSERT_TRUE((*c)->SaveConfig());
  const std::string text = ReadAll(fn);
  EXPECT_NE(text.find("certificate: " + lower), std::string::npos) << text;
  EXPECT_NE(text.find("certificate: " + quorle::FormatFingerprint(fresh)), std::string::npos) << text;
  // A server without a pin has no certificate key at all.
  const auto other = text.find("host: other.example");
  ASSERT_NE(other, std::string::npos);
  // Searching from the host line of other.example, the first certificate found must be the one of
  // new.example. This works because the new server is written after the existing ones; a line of
  // other.example's own would be found earlier and make the positions differ.
  EXPECT_EQ(text.find("certificate", other), text.find("certificate: " + quorle::FormatFingerprint(fresh)));

  auto again = NewConfig(fn);
  ASSERT_TRUE(again) << again.error().Message();
  // The first object read the pin in capitals and the second reads it in small letters, so this
  // also shows that the case used in a file makes no difference to the settings.
  EXPECT_EQ((*again)->Snapshot(), (*c)->Snapshot());
}

// Defaults are filled in one key at a time, inside the hotkeys as well: giving only talk must not
// clear the other actions.
TEST(ConfigFile, PartialFileKeepsEveryOtherDefault) {
  auto got = DecodeConfig("hotkeys:\n  talk: f2\n");
  ASSERT_TRUE(got) << got.error().Message();
  exportableConfig want = DefaultConfig();
  want.Hotkeys->Talk = uiterm::KeyF2;
  EXPECT_EQ(*got, want);

  got = DecodeConfig("micvolume: 0.75\nusername: alice\n");
  ASSERT_TRUE(got) << got.error().Message();
  want = DefaultConfig();
  want.MicVolume = 0.75f;
  want.Username = "alice";
  EXPECT_EQ(*got, want);
}

// The three ways to write null (nothing, ~ and the word) mean "not given" for a setting and are no
// type error, even where a number or a list is wanted. For a hot key null means something else, as
// the tests below show.
TEST(ConfigFile, NullSettingsTakeTheirDefaults) {
  auto got = DecodeConfig("micvolume:\nusername: ~\nservers: null\ndefaultserver:\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, DefaultConfig());
}

TEST(ConfigFile, UserEntryWithoutValuesGetsTheNewEntryValues) {
  auto got = DecodeConfig("servers:\n  - host: h\n    port: 1\n    users:\n      - username: bob\n");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Servers->size(), 1u);
  ASSERT_EQ((*got->Servers)[0].Users.size(), 1u);
  // A missing boost or volume becomes 1 and not 0, so a hand-written entry with only a name
  // behaves like a user heard for the first time. The extra parentheses keep the macro from
  // splitting its arguments at the commas in the braces.
  EXPECT_EQ((*got->Servers)[0].Users[0], (eUser{"bob", 1, 1.0f}));
}

// An empty value for the whole record means "nothing said", so every action keeps its key. The
// empty string is let through here, although any other word in this place is a type error.
TEST(ConfigFile, HotkeysGivenEmptyOrNullKeepTheDefaultRecord) {
  for (const char* text :
       {"hotkeys:\n", "hotkeys: ~\n", "hotkeys: null\n", "hotkeys: \"\"\n", "hotkeys: {}\n"}) {
    auto got = DecodeConfig(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    ASSERT_TRUE(got->Hotkeys) << text;
    EXPECT_EQ(*got->Hotkeys, DefaultHotkeys()) << text;
  }
}

// One level down the meaning turns round: null or an empty string for a single action takes its
// key away. This is how a user unbinds an action that has a default, and only the named action may
// change.
TEST(ConfigFile, ActionGivenNullOrEmptyLosesItsBinding) {
  for (const char* text : {"hotkeys:\n  exit: null\n", "hotkeys:\n  exit:\n", "hotkeys:\n  exit: \"\"\n",
                           "hotkeys: {exit: ~}\n"}) {
    auto got = DecodeConfig(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    Hotkeys want = DefaultHotkeys();
    want.Exit = std::nullopt;
    EXPECT_EQ(*got->Hotkeys, want) << text;
  }
}

// Files of earlier versions have no transmission setting: they mean
// push-to-talk with the default processing, and are written back as they
// were. A file with the setting keeps all of it; a partial one fills in the
// defaults.
TEST(ConfigFile, TransmissionIsPushToTalkUnlessTheFileSaysOtherwise) {
  const Transmission defaults;
  EXPECT_EQ(defaults.Mode, TransmitMode::PushToTalk);
  auto old = DecodeConfig(kGoldenDefault);
  ASSERT_TRUE(old) << old.error().Message();
  // Absence is kept as an empty optional and not replaced by default values. Filling it in here
  // would make the next save add a transmission block to a file that never had one.
  EXPECT_EQ(old->Transmission, std::nullopt);
  auto oldBack = EncodeConfig(*old);
  ASSERT_TRUE(oldBack);
  EXPECT_EQ(*oldBack, kGoldenDefault);

  // Sets every key the block can hold, to values inside the accepted ranges: -24.5 lies between
  // -30 and -18, -38 between -90 and 0, and 450 between 0 and 10000.
  Transmission full;
  full.Mode = TransmitMode::VoiceActivation;
  full.NoiseSuppression = false;
  full.AutomaticGain = false;
  full.GainTarget = -24.5f;
  full.VoiceDetection = false;
  full.Threshold = -38;
  full.HoldMs = 450;
  full.Meter = false;
  Transmission continuous;
  continuous.Mode = TransmitMode::Continuous;
  // Zero is the low end of the range for the hold time and a real choice, so it must not be read
  // as "use the default".
  continuous.HoldMs = 0;
  struct Case {
    std::string text;
    Transmission want;
  };
  const Case cases[] = {
      {"transmission:\n  mode: vad\n  noisesuppression: false\n  automaticgain: false\n  gaintarget: -24.5\n"
       "  voicedetection: false\n  threshold: -38\n  hold: 450\n  meter: false\n",
       full},
      {"transmission:\n  mode: continuous\n  hold: 0\n", continuous},
      {"transmission:\n", defaults},
      {"transmission: {}\n", defaults},
      {"transmission:\n  mode: ptt\n", defaults},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.text);
    ASSERT_TRUE(got) << c.text << got.error().Message();
    // Naming the key is enough to make the setting present, even with nothing or {} after it. That
    // differs from a file without the key, which leaves the optional empty.
    ASSERT_TRUE(got->Transmission.has_value()) << c.text;
    EXPECT_EQ(*got->Transmission, c.want) << c.text;
    // Written back whole, and read back the same.
    auto text = EncodeConfig(*got);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr(fmt::format("transmission:\n  mode: {}\n", TransmitModeName(c.want.Mode))));
    auto again = DecodeConfig(*text);
    ASSERT_TRUE(again) << *text;
    EXPECT_EQ(again->Transmission, got->Transmission) << *text;
  }
}

TEST(ConfigFile, TransmitModeWordsRoundTrip) {
  for (auto m : {TransmitMode::PushToTalk, TransmitMode::VoiceActivation, TransmitMode::Continuous})
    EXPECT_EQ(ParseTransmitMode(TransmitModeName(m)), m);
  // The words are matched exactly: no other case, no trailing space, no near synonym. The empty
  // optional is what lets the decoder report the word it was given.
  for (const char* w : {"", "PTT", "Vad", "continuous ", "voice"})
    EXPECT_EQ(ParseTransmitMode(w), std::nullopt) << w;
}

// The two keys are given here in reverse order and as f7 and f8, which Mute and Deafen hold by
// default. Both pairs stay bound, so the decoder doesn't object to one key on two actions.
TEST(ConfigFile, MicrophoneLevelKeysAreWrittenOnlyWhenBound) {
  auto got = DecodeConfig("hotkeys:\n  micvolumedown: f8\n  micvolumeup: f7\n");
  ASSERT_TRUE(got) << got.error().Message();
  Hotkeys want = DefaultHotkeys();
  want.MicVolumeUp = uiterm::KeyF7;
  want.MicVolumeDown = uiterm::KeyF8;
  EXPECT_EQ(*got->Hotkeys, want);
  auto text = EncodeConfig(*got);
  ASSERT_TRUE(text);
  // The text fixes the written order whatever order the file had: micvolumeup, then micvolumedown,
  // straight after the earlier actions. Mute and Deafen are at their defaults and so leave no line
  // in between.
  EXPECT_THAT(*text,
              HasSubstr("  scrolltobottom: null\n  micvolumeup: f7\n  micvolumedown: f8\nmicvolume: 1\n"));

  // Unbound, by default or by null, they leave no line behind; so does the
  // mode key.
  for (const char* in : {"", "hotkeys:\n  micvolumeup: null\n  micvolumedown: ~\n",
                         "hotkeys:\n  micvolumeup:\n", "hotkeys:\n  togglemode: null\n"}) {
    auto unbound = DecodeConfig(in);
    ASSERT_TRUE(unbound) << in << ": " << unbound.error().Message();
    EXPECT_EQ(unbound->Hotkeys->MicVolumeUp, std::nullopt) << in;
    EXPECT_EQ(unbound->Hotkeys->MicVolumeDown, std::nullopt) << in;
    EXPECT_EQ(unbound->Hotkeys->ToggleMode, std::nullopt) << in;
    auto back = EncodeConfig(*unbound);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kGoldenDefault) << in;
  }
}

// The keys added after the first files were written: each is at its
// default unless the file says otherwise, and the file names it only then,
// so a file from before them reads and writes back the same, while a key of
// its own or no key at all survives a save.
TEST(ConfigFile, LaterKeysAreWrittenOnlyWhenNotTheDefault) {
  struct Case {
    const char* in;
    // A pointer to a member lets one loop check whichever action a case names.
    std::optional<uiterm::Key> Hotkeys::*field;
    std::optional<uiterm::Key> want;
    const char* line;  // the line written, or nullptr for none
  };
  // What null writes depends on the default. Complete is tab by default, so no key is a difference
  // and "complete: null" is written; Register has no key by default, so null says nothing new and
  // no line appears. A key given its default value, such as "mute: f7", is dropped on the next
  // save too.
  const Case cases[] = {
      {"", &Hotkeys::Complete, uiterm::KeyTab, nullptr},
      {"hotkeys:\n  complete: tab\n", &Hotkeys::Complete, uiterm::KeyTab, nullptr},
      {"hotkeys:\n  complete: f2\n", &Hotkeys::Complete, uiterm::KeyF2, "  complete: f2\n"},
      {"hotkeys:\n  complete: null\n", &Hotkeys::Complete, std::nullopt, "  complete: null\n"},
      {"hotkeys:\n  complete:\n", &Hotkeys::Complete, std::nullopt, "  complete: null\n"},
      {"", &Hotkeys::Mute, uiterm::KeyF7, nullptr},
      {"hotkeys:\n  mute: f7\n", &Hotkeys::Mute, uiterm::KeyF7, nullptr},
      {"hotkeys:\n  mute: alt_m\n", &Hotkeys::Mute, uiterm::KeyAltM, "  mute: alt_m\n"},
      {"hotkeys:\n  mute: null\n", &Hotkeys::Mute, std::nullopt, "  mute: null\n"},
      {"", &Hotkeys::Deafen, uiterm::KeyF8, nullptr},
      {"hotkeys:\n  deafen: f2\n", &Hotkeys::Deafen, uiterm::KeyF2, "  deafen: f2\n"},
      {"hotkeys:\n  deafen:\n", &Hotkeys::Deafen, std::nullopt, "  deafen: null\n"},
      {"", &Hotkeys::Register, std::nullopt, nullptr},
      {"hotkeys:\n  register: null\n", &Hotkeys::Register, std::nullopt, nullptr},
      {"hotkeys:\n  register: f9\n", &Hotkeys::Register, uiterm::KeyF9, "  register: f9\n"},
  };
  for (const Case& c : cases) {
    auto got = DecodeConfig(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    // Member access binds first, then the leading star, then .* last, so this opens the optional
    // record and picks the field the case names from it.
    EXPECT_EQ(*got->Hotkeys.*c.field, c.want) << c.in;
    auto text = EncodeConfig(*got);
    ASSERT_TRUE(text);
    if (c.line) {
      EXPECT_THAT(*text, HasSubstr(c.line)) << c.in;
      // The later keys come after every earlier one.
      EXPECT_LT(text->find("  scrolltobottom: null\n"), text->find(c.line)) << c.in;
      auto back = DecodeConfig(*text);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back->Hotkeys.*c.field, c.want) << c.in;
    } else {
      // Comparing the whole document, and not just looking for the action's name, also catches a
      // line written for any other later key.
      EXPECT_EQ(*text, kGoldenDefault) << c.in;
    }
  }
}

// The chat log, its history and the wide layout: absent from a file that
// does not set them (the default document stays as it was), their defaults
// through the getters, and what a file sets written back.
TEST(ConfigFile, LaterSettingsAreWrittenOnlyWhenSet) {
  struct Case {
    const char* in;
    bool chatLog;
    int history;
    bool wide;
    // Defaults for the members that few cases use. They equal what the getters report when the
    // file is silent, so a short case still checks the tunnel, identity and playback values.
    bool tunnel = false;
    std::string identity = "";
    int period = 480;
    int periods = 3;
  };
  // Unlike the later hot keys, a setting here is kept because the file gave it, even when it
  // equals the default: "forcetunnel: false" must be written back. The booleans also come in
  // capitals and with a capital first letter. The playback values touch their limits: 64 and 8192
  // for the period, 2 and 16 for the number of periods.
  const Case cases[] = {
      {"", true, 50, false},
      {"identity: /home/u/.tolvan-identity.pem\n", true, 50, false, false, "/home/u/.tolvan-identity.pem"},
      {"identity: \"true\"\nchatlog: false\n", false, 50, false, false, "true"},
      {"chatlog: false\n", false, 50, false},
      {"chatlog: TRUE\nchatloghistory: 0\n", true, 0, false},
      {"chatloghistory: 10000\nwidelayout: True\n", true, 10000, true},
      {"widelayout: false\nchatlog: False\n", false, 50, false},
      {"forcetunnel: true\n", true, 50, false, true},
      {"forcetunnel: false\nwidelayout: true\n", true, 50, true, false},
      {"playbackperiod: 960\n", true, 50, false, false, "", 960, 3},
      {"playbackperiods: 2\n", true, 50, false, false, "", 480, 2},
      {"playbackperiod: 64\nplaybackperiods: 16\n", true, 50, false, false, "", 64, 16},
      {"playbackperiods: 2\nplaybackperiod: 8192\nforcetunnel: true\n", true, 50, false, true, "", 8192, 2},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string fn = dir / "c.yaml";
    WriteAll(fn, c.in);
    auto cfg = NewConfig(fn);
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().Message();
    EXPECT_EQ((*cfg)->GetChatLog(), c.chatLog) << c.in;
    EXPECT_EQ((*cfg)->GetChatLogHistory(), c.history) << c.in;
    EXPECT_EQ((*cfg)->GetWideLayout(), c.wide) << c.in;
    EXPECT_EQ((*cfg)->GetIdentity(), c.identity) << c.in;
    EXPECT_EQ((*cfg)->GetForceTunnel(), c.tunnel) << c.in;
    EXPECT_EQ((*cfg)->GetPlaybackPeriod(), c.period) << c.in;
    EXPECT_EQ((*cfg)->GetPlaybackPeriods(), c.periods) << c.in;
    ASSERT_TRUE((*cfg)->SaveConfig());
    const std::string saved = ReadAll(fn);
    // Only what the file set is written, after everything else.
    EXPECT_TRUE(saved.starts_with(kGoldenDefault)) << saved;
    // The check above doesn't stop the test when it fails, so saved may be shorter than the
    // default text. Taking the smaller size then keeps substr from throwing and gives an empty
    // tail.
    const std::string tail = saved.substr(std::min(saved.size(), kGoldenDefault.size()));
    auto again = DecodeConfig(saved);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, (*cfg)->Snapshot()) << saved;
    // Lines are counted and not compared, because the writer has its own order and spelling:
    // "chatlog: TRUE" needn't come back in capitals. Two settings in the file must give two lines
    // in the tail, and an empty file none.
    const auto lines = static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n'));
    EXPECT_EQ(lines, static_cast<size_t>(std::count(c.in, c.in + std::strlen(c.in), '\n'))) << tail;
  }
}

TEST(ConfigFile, EveryKeyNameIsReadAndWritten) {
  for (const uiterm::Key k : uiterm::AllKeys()) {
    exportableConfig c = DefaultConfig();
    // ScrollToBottom suits this loop because its line is written even when it has no key, so no
    // key value can be left out for being the default. The expected line has no quotes, which
    // means that every key name must be plain YAML text.
    c.Hotkeys->ScrollToBottom = k;
    auto text = EncodeConfig(c);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("  scrolltobottom: " + k.String() + "\n"));
    auto back = DecodeConfig(*text);
    ASSERT_TRUE(back) << k.String() << ": " << back.error().Message();
    EXPECT_EQ(back->Hotkeys->ScrollToBottom, k);
  }
}

struct StrictCase {
  const char* name;
  const char* text;
  std::vector<std::string> want;  // every line of the error text, in order
};

// Found by GoogleTest through its argument's namespace. Without it a failing case would be shown
// as raw bytes.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class StrictDecoding : public ::testing::TestWithParam<StrictCase> {};

// The whole message is compared, so an extra problem, a missing one or a different order fails.
// Decoding goes on after the first problem, and the user sees one line for each in the order of
// the file.
TEST_P(StrictDecoding, FailsNamingLineAndProblem) {
  const StrictCase& c = GetParam();
  auto got = DecodeConfig(c.text);
  ASSERT_FALSE(got) << c.text;
  std::string want;
  // Puts a line feed between lines but none before the first or after the last, which is the form
  // Message() gives.
  for (const auto& l : c.want) want += (want.empty() ? "" : "\n") + l;
  EXPECT_EQ(got.error().Message(), want);
}

// Three distinctions are easy to lose when the decoder changes. A boost of -1 is a wrong type
// while 65536 is out of range, but a history of -1 is out of range. A quoted "1" is a string and
// not a number. An unknown key given twice is reported as unknown both times, and only a known key
// is called a duplicate. The lambda at the end turns each name into part of the test's name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, StrictDecoding,
    ::testing::Values(
        // A key the document does not have, at each level.
        StrictCase{"UnknownKey", "micvolume: 1\nvolume: 2\n", {"line 2: unknown key \"volume\""}},
        StrictCase{"UnknownKeyIsCaseSensitive", "MicVolume: 1\n", {"line 1: unknown key \"MicVolume\""}},
        StrictCase{"UnknownHotkey",
                   "hotkeys:\n  talk: f2\n  jump: f3\n",
                   {"line 3: unknown key \"jump\" in hotkeys"}},
        StrictCase{"UnknownServerKey",
                   "servers:\n  - host: h\n    name: x\n",
                   {"line 3: unknown key \"name\" in a server"}},
        StrictCase{"UnknownUserKey",
                   "servers:\n  - users:\n      - username: u\n        mute: true\n",
                   {"line 4: unknown key \"mute\" in a user"}},
        StrictCase{
            "KeyThatIsNotAName", "? [a, b]\n: 1\n", {"line 1: unknown key a sequence: a key must be a name"}},
        // A key given twice in one mapping.
        StrictCase{"DuplicateKey",
                   "username: a\nmicvolume: 1\nusername: b\n",
                   {"line 3: duplicate key \"username\" (first given at line 1)"}},
        StrictCase{"DuplicateHotkey",
                   "hotkeys:\n  talk: f2\n  talk: f3\n",
                   {"line 3: duplicate key \"talk\" in hotkeys (first given at line 2)"}},
        StrictCase{"DuplicateInUser",
                   "servers:\n  - users:\n      - {username: a, volume: 1, volume: 2}\n",
                   {"line 3: duplicate key \"volume\" in a user (first given at line 3)"}},
        // A value of the wrong type.
        StrictCase{"WordForNumber",
                   "micvolume: loud\n",
                   {"line 1: wrong type for \"micvolume\": want a number, got \"loud\""}},
        StrictCase{"QuotedNumber",
                   "micvolume: \"1\"\n",
                   {"line 1: wrong type for \"micvolume\": want a number, got \"1\""}},
        StrictCase{"MappingForString",
                   "username:\n  first: a\n",
                   {"line 2: wrong type for \"username\": want a string, got a mapping"}},
        StrictCase{"FractionalPort",
                   "servers:\n  - port: 1.5\n",
                   {"line 2: wrong type for \"port\": want a whole number, got \"1.5\""}},
        StrictCase{"NegativeBoost",
                   "servers:\n  - users:\n      - boost: -1\n",
                   {"line 3: wrong type for \"boost\": want a whole number from 0 to 65535, got \"-1\""}},
        StrictCase{"BoostTooLarge",
                   "servers:\n  - users:\n      - boost: 65536\n",
                   {"line 3: \"boost\": 65536 is out of range (0 to 65535)"}},
        StrictCase{"PinThatIsNotAFingerprint",
                   "servers:\n  - host: h\n    certificate: ab:cd\n",
                   {"line 3: \"certificate\": not a SHA-256 fingerprint (32 hex bytes separated by colons)"}},
        StrictCase{"PinAsNumber",
                   "servers:\n  - certificate: 12\n",
                   {"line 2: \"certificate\": not a SHA-256 fingerprint (32 hex bytes separated by colons)"}},
        StrictCase{"ServersAsMapping",
                   "servers:\n  host: h\n",
                   {"line 2: wrong type for \"servers\": want a list, got a mapping"}},
        StrictCase{"ServerEntryAsScalar",
                   "servers:\n  - example.org\n",
                   {"line 2: wrong type for an entry of \"servers\": want a server (host, port, users), got "
                    "\"example.org\""}},
        StrictCase{"HotkeysAsList",
                   "hotkeys: [f1, f2]\n",
                   {"line 1: wrong type for \"hotkeys\": want a mapping, got a sequence"}},
        StrictCase{"HotkeysAsWord",
                   "hotkeys: f1\n",
                   {"line 1: wrong type for \"hotkeys\": want a mapping, got \"f1\""}},
        StrictCase{"ActionAsList",
                   "hotkeys:\n  talk: [f1]\n",
                   {"line 2: wrong type for \"talk\": want a key name, got a sequence"}},
        StrictCase{"DocumentNotAMapping",
                   "just text\n",
                   {"line 1: wrong type for the document: want a mapping, got \"just text\""}},
        StrictCase{"ChatLogAsWord",
                   "chatlog: yes\n",
                   {"line 1: wrong type for \"chatlog\": want true or false, got \"yes\""}},
        StrictCase{"ChatLogQuoted",
                   "chatlog: \"true\"\n",
                   {"line 1: wrong type for \"chatlog\": want true or false, got \"true\""}},
        StrictCase{"WideLayoutAsNumber",
                   "widelayout: 1\n",
                   {"line 1: wrong type for \"widelayout\": want true or false, got \"1\""}},
        StrictCase{"ForceTunnelAsText",
                   "forcetunnel: udp\n",
                   {"line 1: wrong type for \"forcetunnel\": want true or false, got \"udp\""}},
        StrictCase{"NegativeHistory",
                   "chatloghistory: -1\n",
                   {"line 1: \"chatloghistory\": -1 is out of range (0 to 10000)"}},
        StrictCase{"HistoryTooLong",
                   "chatloghistory: 10001\n",
                   {"line 1: \"chatloghistory\": 10001 is out of range (0 to 10000)"}},
        StrictCase{"PlaybackPeriodTooShort",
                   "playbackperiod: 63\n",
                   {"line 1: \"playbackperiod\": 63 is out of range (64 to 8192)"}},
        StrictCase{"PlaybackPeriodTooLong",
                   "playbackperiod: 8193\n",
                   {"line 1: \"playbackperiod\": 8193 is out of range (64 to 8192)"}},
        StrictCase{"PlaybackPeriodInMilliseconds",
                   "playbackperiod: 10ms\n",
                   {"line 1: wrong type for \"playbackperiod\": want a whole number, got \"10ms\""}},
        StrictCase{"PlaybackPeriodQuoted",
                   "playbackperiod: \"960\"\n",
                   {"line 1: wrong type for \"playbackperiod\": want a whole number, got \"960\""}},
        StrictCase{"OnePlaybackPeriod",
                   "playbackperiods: 1\n",
                   {"line 1: \"playbackperiods\": 1 is out of range (2 to 16)"}},
        StrictCase{"TooManyPlaybackPeriods",
                   "playbackperiods: 17\nplaybackperiod: 0\n",
                   {"line 1: \"playbackperiods\": 17 is out of range (2 to 16)",
                    "line 2: \"playbackperiod\": 0 is out of range (64 to 8192)"}},
        StrictCase{"HistoryFraction",
                   "chatloghistory: 2.5\n",
                   {"line 1: wrong type for \"chatloghistory\": want a whole number, got \"2.5\""}},
        // A key name that the toolkit does not know.
        StrictCase{"UpperCaseKeyName",
                   "hotkeys:\n  talk: F1\n",
                   {"line 2: \"talk\": F1 does not belong to Key values"}},
        StrictCase{"WordForKeyName",
                   "hotkeys:\n  exit: talk\n",
                   {"line 2: \"exit\": talk does not belong to Key values"}},
        StrictCase{"NumberForKeyName",
                   "hotkeys:\n  exit: 65535\n",
                   {"line 2: \"exit\": 65535 does not belong to Key values"}},
        // A notification command the scanner cannot fill safely.
        StrictCase{"NotifyCommandWithAnOpenQuote",
                   "username: a\nnotifycommand: notify-send \"tolvan %what\n",
                   {"line 2: \"notifycommand\": a double quote is not closed"}},
        StrictCase{"NotifyCommandWithAPlaceholderInACommandSubstitution",
                   "notifycommand: >-\n  notify-send \"$(date) %what\"\n",
                   {"line 1: \"notifycommand\": %what stands inside $(...), where its value cannot be quoted "
                    "safely"}},
        // Malformed YAML.
        StrictCase{"UnclosedFlowList",
                   "hotkeys: [f1\nmicvolume: 1\n",
                   {"line 2, column 10: end of sequence flow not found"}},
        StrictCase{"SecondDocument",
                   "micvolume: 1\n---\nusername: b\n",
                   {"line 3: a second document; the file holds one"}},
        // yaml-cpp reads a stray comma as endless empty documents.
        StrictCase{"StrayComma", ",", {"line 1: a second document; the file holds one"}},
        // The transmission setting.
        StrictCase{"UnknownMode",
                   "transmission:\n  mode: voice\n",
                   {"line 2: \"mode\": want ptt, vad or continuous, got \"voice\""}},
        StrictCase{"WordForFlag",
                   "transmission:\n  noisesuppression: yes\n",
                   {"line 2: wrong type for \"noisesuppression\": want true or false, got \"yes\""}},
        StrictCase{"QuotedFlag",
                   "transmission:\n  meter: \"true\"\n",
                   {"line 2: wrong type for \"meter\": want true or false, got \"true\""}},
        StrictCase{"NegativeHold",
                   "transmission:\n  hold: -1\n",
                   {"line 2: \"hold\": -1 is out of range (0 to 10000)"}},
        StrictCase{"FractionalHold",
                   "transmission:\n  hold: 0.5\n",
                   {"line 2: wrong type for \"hold\": want a whole number, got \"0.5\""}},
        StrictCase{"GainTargetTooHigh",
                   "transmission:\n  gaintarget: -3\n",
                   {"line 2: \"gaintarget\": -3 is out of range (-30 to -18 dBFS)"}},
        StrictCase{"ThresholdNaN",
                   "transmission:\n  threshold: .nan\n",
                   {"line 2: \"threshold\": .nan is out of range (-90 to 0 dBFS)"}},
        StrictCase{"UnknownTransmissionKey",
                   "transmission:\n  sensitivity: 3\n",
                   {"line 2: unknown key \"sensitivity\" in transmission"}},
        StrictCase{"TransmissionAsWord",
                   "transmission: vad\n",
                   {"line 1: wrong type for \"transmission\": want a mapping, got \"vad\""}},
        // Every problem is reported, not only the first.
        StrictCase{"SeveralProblems",
                   "hotkeys:\n  talk: F1\nfoo: 1\nmicvolume: x\nfoo: 2\n",
                   {"line 2: \"talk\": F1 does not belong to Key values", "line 3: unknown key \"foo\"",
                    "line 4: wrong type for \"micvolume\": want a number, got \"x\"",
                    "line 5: unknown key \"foo\""}}),
    [](const ::testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

// A file with a mistake must stop the start and stay as the user left it, since falling back to
// defaults and saving them would wipe out the user's own text.
TEST(ConfigFile, UndecodableFileStopsWithTheParsingMessageAndIsKept) {
  ScratchDir dir;
  const std::string fn = dir / "bad.yaml";
  const std::string text = "# hand edited\nhotkeys:\n  talk: F1\n";
  WriteAll(fn, text);
  auto c = NewConfig(fn);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "Error parsing \"" + fn + "\".\nline 3: \"talk\": F1 does not belong to Key values");

  // An object whose load failed never writes over the file.
  Config obj(fn);
  // The object is built by hand here because a failed NewConfig returns an error and no object to
  // call SaveConfig on.
  ASSERT_FALSE(obj.LoadConfig());
  auto saved = obj.SaveConfig();
  ASSERT_FALSE(saved);
  // The refused save must name the file, so that the user can tell which one was left alone.
  EXPECT_THAT(saved.error().Message(), HasSubstr(fn));
  // The bytes are checked as well as the returned error, because a save that emptied the file
  // first and failed afterwards would also report one.
  EXPECT_EQ(ReadAll(fn), text);
}

}  // namespace
}  // namespace config
