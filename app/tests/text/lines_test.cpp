// The lines and status texts the program shows, from finished values (the
// profiling page's transport line among them).
#include "tolvan/text/lines.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tolvan {
namespace {

// A message line is the sender, a colon and a space, then the converted HTML with its ends
// trimmed. The colon and space stay even when both parts are empty. In these rows a decoded
// ampersand is bare before a space but stays escaped right before a letter, so "&amp; more" and
// "a&amp;b" come out differently.
TEST(Lines, MessagesArePlainTrimmedAndNamed) {
  struct Case {
    std::string sender, html, want;
  };
  const Case cases[] = {
      {"alice", "hi", "alice: hi"},
      {"alice", "  <b>bold</b> &amp; more \t", "alice: bold & more"},
      {"alice", "a&amp;b", "alice: a&amp;b"},
      // Paragraphs and breaks are line feeds inside; the ends are trimmed,
      // Unicode spaces included.
      {"bob", "<p>one</p><p>two</p>", "bob: one\ntwo"},
      {"bob", "\u3000x\u00a0", "bob: x"},
      {"bob", "&lt;script&gt;", "bob: &lt;script&gt;"},
      {"", "", ": "},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageLine(c.sender, c.html), c.want) << c.html;
  // The private form puts both names in front of the text, which is converted and trimmed like any
  // other message.
  EXPECT_EQ(PrivateMessageLine("Server", "me", " <i>x</i> "), "pm/Server/me: x");
  // Names go in as they are, slashes included, so the prefix can't be split back into two names
  // with certainty: "pm/a/b/c" also fits "a" and "b/c".
  EXPECT_EQ(PrivateMessageLine("a/b", "c", "y"), "pm/a/b/c: y");
}

TEST(Lines, EventLines) {
  EXPECT_EQ(UserChangeLine("alice", UserChangeKind::Join, "Root"), "alice joined Root");
  EXPECT_EQ(UserChangeLine("alice", UserChangeKind::Leave, "Root"), "alice left Root");
  // A change that is neither join nor leave still gives a line, with "unknown" in the verb's
  // place.
  EXPECT_EQ(UserChangeLine("alice", UserChangeKind::Other, "Root"), "alice unknown Root");
  EXPECT_EQ(UserChangeEvent(UserChangeKind::Join), "join");
  EXPECT_EQ(UserChangeEvent(UserChangeKind::Leave), "leave");
  EXPECT_EQ(UserChangeEvent(UserChangeKind::Other), "unknown");
  EXPECT_EQ(ConnectedLine("127.0.0.1:64738"), "Connected to 127.0.0.1:64738");
  EXPECT_EQ(WelcomeLine("hello"), "Welcome message: hello");
  // An empty reason drops the colon as well, so nothing dangles after the word.
  EXPECT_EQ(DisconnectedLine(""), "Disconnected");
  EXPECT_EQ(DisconnectedLine(kConnectionErrorReason), "Disconnected: connection error");
  // Zeroed first, then given only a time of day: the line uses no date, and single digits are
  // padded to two.
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 0;
  EXPECT_EQ(TimestampedLine(t, "x"), "[09:05:00] x");
  // The space at each end is part of the text.
  EXPECT_EQ(MicVolumeText(70), " Mic 70% ");
  EXPECT_EQ(MicVolumeText(0), " Mic 0% ");
}

// Each row passes the same server text, so a type that wrongly let it through would show it in the
// result. Only PermissionDeniedOther may.
TEST(Lines, PermissionDeniedNamesEveryTypeAndKeepsTheServersTextForOther) {
  struct Case {
    quorle::PermissionDeniedType type;
    std::string want;
  };
  const Case cases[] = {
      {quorle::PermissionDeniedOther, "Permission denied: the server's words"},
      {quorle::PermissionDeniedPermission, "Permission denied: insufficient permissions"},
      {quorle::PermissionDeniedSuperUser, "Permission denied: cannot modify SuperUser"},
      {quorle::PermissionDeniedInvalidChannelName, "Permission denied: invalid channel name"},
      {quorle::PermissionDeniedTextTooLong, "Permission denied: text too long"},
      {quorle::PermissionDeniedTemporaryChannel, "Permission denied: temporary channel"},
      {quorle::PermissionDeniedMissingCertificate, "Permission denied: missing certificate"},
      {quorle::PermissionDeniedInvalidUserName, "Permission denied: invalid user name"},
      {quorle::PermissionDeniedChannelFull, "Permission denied: channel full"},
      {quorle::PermissionDeniedNestingLimit, "Permission denied: nesting limit"},
      // A type this program does not know has no name; the server's text is
      // not shown for it either.
      {quorle::PermissionDeniedType{99}, "Permission denied: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermissionDeniedLine(c.type, "the server's words"), c.want) << c.type.value;
}

// Up to 20 cells a status stays whole. Past that, at most 17 cells of its start are kept and
// "...]" is added, which closes the bracket again. With 19 x's the status has 21 cells, so "[" and
// 16 x's remain. In the last row "[x" and seven wide characters make 16 cells; an eighth would
// reach 18, so the cut comes one cell early.
TEST(Lines, TheInputStatusIsCutPastTwentyCells) {
  struct Case {
    std::string status, want;
  };
  const Case cases[] = {
      {ChannelInputStatus("Root"), "[Root]"},
      {UserInputStatus("alice"), "[@alice]"},
      {ChannelInputStatus(""), "[]"},
      {"[" + std::string(18, 'x') + "]", "[" + std::string(18, 'x') + "]"},  // 20 bytes: kept
      {"[" + std::string(19, 'x') + "]", "[" + std::string(16, 'x') + "...]"},
      {UserInputStatus(std::string(25, 'y')), "[@" + std::string(15, 'y') + "...]"},
      // Cells, not bytes: thirteen one-cell characters in 22 bytes stay
      // whole; wide characters count two and a cut never splits one.
      {"[x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9]",
       "[x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9]"},
      {"[中文中文中文中文中]", "[中文中文中文中文中]"},  // 20 cells
      {"[中文中文中文中文中文]", "[中文中文中文中文...]"},
      {"[x中文中文中文中文中文]", "[x中文中文中文中...]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownInputStatus(c.status), c.want) << c.status;
}

TEST(Lines, TrustTexts) {
  quorle::PeerCertificate cert;
  cert.Subject = "CN=murmur";
  cert.Issuer = "CN=murmur";
  cert.NotBefore = "2026-01-01";
  cert.NotAfter = "2027-01-01";
  cert.SHA256.fill(0xab);
  const auto lines = TrustQuestionLines("host:1", "self-signed", cert);
  // The size must hold before the indexing below, since reading past the end of a vector is
  // undefined; ASSERT ends the test here if it doesn't.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "The server's certificate is not trusted: self-signed");
  EXPECT_EQ(lines[1], "  Subject: CN=murmur");
  EXPECT_EQ(lines[3], "  Valid from 2026-01-01 to 2027-01-01");
  // The expected text is built with FormatFingerprint itself, so this checks where the fingerprint
  // stands, not how it is written.
  EXPECT_EQ(lines[4], "  SHA-256 fingerprint: " + quorle::FormatFingerprint(cert.SHA256));
  EXPECT_EQ(lines.back(), TrustQuestionLine("host:1"));
  EXPECT_EQ(TrustQuestionLine("host:1"), "Trust this certificate for host:1? (y/n)");
  quorle::Fingerprint other{};
  // The expected fingerprint comes first and the received one second.
  EXPECT_EQ(CertificateChangedText(cert.SHA256, other),
            "tolvan: the server's certificate has changed: expected " +
                quorle::FormatFingerprint(cert.SHA256) + ", got " + quorle::FormatFingerprint(other));
  EXPECT_EQ(PinnedLine(other, "h:2"),
            "Pinned the certificate " + quorle::FormatFingerprint(other) + " for h:2");
}

TEST(Lines, VoiceStatusAndInputMeter) {
  struct Meter {
    float level, threshold;
    std::string want;
  };
  // NaN needs rows of its own because ordered comparisons with it are false, so limiting a value
  // to a range by comparing doesn't catch it. Either argument being NaN counts as the bottom of
  // the scale.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The meter has ten cells for -60 to 0, six units each, with fractions rounded down and values
  // outside held to the ends. The threshold's mark takes the place of a cell instead of adding
  // one. Level -30 fills 30 / 6 = 5 cells; threshold -45 falls at 15 / 6 = 2.5, so the mark covers
  // the third cell and four "#" remain visible. Threshold 0 would fall past the end and is held to
  // the last cell, leaving all five in view.
  const Meter meters[] = {
      {-100, -45, "[--|-------]"}, {-60, -45, "[--|-------]"}, {-30, -45, "[##|##-----]"},
      {-3, -45, "[##|######-]"},   {0, -45, "[##|#######]"},   {6, -45, "[##|#######]"},
      {-30, -60, "[|####-----]"},  {-30, 0, "[#####----|]"},   {nan, -45, "[--|-------]"},
      {-30, nan, "[|####-----]"},
  };
  for (const auto& m : meters)
    EXPECT_EQ(InputMeter(m.level, m.threshold), m.want) << m.level << " " << m.threshold;
  struct Status {
    bool continuous, sending;
    std::string meter, want;
  };
  // Each part present is set off by one space, and an empty meter adds none, so the text always
  // has exactly one space at each end.
  const Status statuses[] = {
      {false, false, "", " VAD "},
      {false, true, "", " VAD Tx "},
      {false, true, "[##|--]", " VAD Tx [##|--] "},
      {false, false, "[##|--]", " VAD [##|--] "},
      {true, true, "", " Continuous Tx "},
  };
  for (const auto& st : statuses)
    EXPECT_EQ(VoiceStatusText(st.continuous, st.sending, st.meter), st.want) << st.want;
  EXPECT_EQ(NoPushToTalkText("vad"), "push-to-talk is off (mode vad)");
}

TEST(VoiceTransportLine, Table) {
  struct Case {
    quorle::VoiceTransport transport;
    float ping;
    uint32_t good, lost;
    const char* want;
  };
  // The loss is lost / (good + lost): 5 / (95 + 5) gives 5.0%, and 7 / (0 + 7) gives 100.0%. With
  // no packets counted it reads 0.0% instead of dividing by zero. The tunnel row has figures too,
  // but its line leaves them out. A ping of 0.25 is exact in binary, and the tie goes to the even
  // digit, 0.2.
  const Case cases[] = {
      {quorle::VoiceTransport::Tunnel, 3.5F, 100, 5, "voice: TLS tunnel"},
      {quorle::VoiceTransport::Datagram, 0.25F, 0, 0, "voice: UDP, ping 0.2 ms, 0.0% lost"},
      {quorle::VoiceTransport::Datagram, 12.04F, 95, 5, "voice: UDP, ping 12.0 ms, 5.0% lost"},
      {quorle::VoiceTransport::Datagram, 1, 0, 7, "voice: UDP, ping 1.0 ms, 100.0% lost"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no figure carries over from the one before. The loss comes from
    // the Server counts.
    quorle::DatagramFigures f;
    f.Transport = c.transport;
    f.PingAverage = c.ping;
    f.Server.Good = c.good;
    f.Server.Lost = c.lost;
    EXPECT_EQ(VoiceTransportLine(f), c.want);
  }
}

}  // namespace
}  // namespace tolvan
