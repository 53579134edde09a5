// Server text on its way to the terminal outside the views: error texts
// made printable, and protobuf's own log kept off standard error.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "quorle/reject.h"
#include "testutil.h"

namespace quorle {
namespace {

// Control bytes turn into the visible symbol at U+2400 plus their value: 0x1B becomes U+241B,
// bytes e2 90 9b. DEL becomes U+2421, and an encoded C1 control is spelled out as \x9B. Invalid
// UTF-8 gives one U+FFFD per byte, so the four bytes past U+10FFFF give four.
TEST(SafeText, ControlsBecomeVisibleAndBadBytesAreReplaced) {
  // Some literals are split because a hex escape would take in the hex digits that follow it.
  struct Case {
    std::string what;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "server full", "server full"},
      {"UTF-8 kept", "Gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93 \xf0\x9f\x8e\xa7",
       "Gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93 \xf0\x9f\x8e\xa7"},
      {"escape, title sequence", "\x1b]0;owned\x07", "\xe2\x90\x9b]0;owned\xe2\x90\x87"},
      {"NUL", std::string("a\0b", 3),
       "a\xe2\x90\x80"
       "b"},
      {"newline and tab", "a\nb\tc",
       "a\xe2\x90\x8a"
       "b\xe2\x90\x89"
       "c"},
      {"DEL", "a\x7f", "a\xe2\x90\xa1"},
      {"C1 CSI, encoded",
       "a\xc2\x9b"
       "31m",
       "a\\x9B31m"},
      {"lone C1 byte",
       "a\x9b"
       "31m",
       "a\xef\xbf\xbd"
       "31m"},
      {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut sequence at the end", "ok\xe2\x9c", "ok\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeText(c.in), c.want) << c.what;
  }
}

TEST(SafeText, RejectionReasonIsRawInMessageAndSafeInPrintable) {
  RejectError r;
  r.Type = 4;
  // The explicit length of 6 keeps the NUL and the byte after it in the string.
  r.Reason = std::string("\x1b[2J\0\xff", 6);
  const Error e(r);
  EXPECT_NE(e.Message().find(r.Reason), std::string::npos);
  const std::string p = e.Printable();
  for (char ch : p) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as below 0x20.
    const auto b = static_cast<unsigned char>(ch);
    EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " in " << p;
  }
  EXPECT_NE(p.find("\xe2\x90\x9b[2J\xe2\x90\x80\xef\xbf\xbd"), std::string::npos) << p;
}

TEST(ProtobufLog, NothingReachesStandardError) {
  auto config = NewConfig();
  const uint64_t before = ProtobufLogCount();
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "a message protobuf would print";
  // A string field that is not UTF-8 (logged by builds without NDEBUG).
  testutil::Harness h;
  MumbleProto::TextMessage m;
  m.set_message("\xff\xfe bad");
  (void)h.feed(MsgTextMessage, m);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // A lower bound, since the invalid string may add a second entry, depending on the build.
  EXPECT_GE(ProtobufLogCount(), before + 1);
}

}  // namespace
}  // namespace quorle
