// Which server certificates a dial accepts: verified ones, pinned ones, and
// none other; and what a refusal tells the caller about the certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "testing/scripted.h"
#include "testing/testca.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using quorletest::AsyncDial;
using quorletest::ScriptedOptions;
using quorletest::ScriptedServer;

// FormatFingerprint writes the 32 bytes as lowercase hex pairs joined by colons, which makes 32 *
// 2 + 31 = 95 characters. ParseFingerprint must undo that for letters of either case and yield
// nothing for the malformed texts below.
TEST(Fingerprint, TextForms) {
  Fingerprint f{};
  // The cast wraps at 256: byte 0 is 0xa0, byte 10 is 0xfa and byte 11 is 0x03, so the round trip
  // also covers a byte that needs a leading zero.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 9 + 0xa0);
  const std::string text = FormatFingerprint(f);
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(text.substr(0, 9), "a0:a9:b2:");
  EXPECT_EQ(ParseFingerprint(text), f);
  std::string upper = text;
  // std::toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ParseFingerprint(upper), f);

  struct Bad {
    std::string text;
    const char* why;
  };
  // The text with one character changed.
  auto with = [&](size_t at, char c) {
    std::string t = text;
    t[at] = c;
    return t;
  };
  // The 92 characters end after the 31st pair (31 * 3 - 1). The last entry still has 95
  // characters, so a check of the length alone would let it through.
  const Bad bad[] = {
      {"", "empty"},
      {text.substr(0, 92), "one byte short"},
      {text + ":00", "one byte long"},
      {with(2, '-'), "another separator"},
      {with(0, 'g'), "not hex"},
      {with(0, ' '), "a space"},
      {std::string(95, ':'), "only separators"},
      {text.substr(0, 94) + "\n", "a line feed"},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseFingerprint(b.text)) << b.why;
}

struct Trust {
  const char* name;
  ScriptedOptions::Cert cert;
  // Own pins the fingerprint of the server's certificate, Other pins that fingerprint with one bit
  // changed, and None leaves PinnedSHA256 unset.
  enum Pin { None, Own, Other } pin;
  std::string serverName;  // empty: the host of the address
  // nullopt: the dial succeeds.
  std::optional<CertificateProblem> refused;
};

// A pin takes the place of the usual verification: a matching one admits a self-signed certificate
// or a wrong host name, and a wrong one refuses even a certificate that would verify, with
// PinMismatch instead of Untrusted.
TEST(CertificateTrust, VerifiedPinnedOrRefused) {
  const Trust cases[] = {
      {"trusted", ScriptedOptions::Cert::TestCA, Trust::None, "", std::nullopt},
      {"self-signed", ScriptedOptions::Cert::SelfSigned, Trust::None, "", CertificateProblem::Untrusted},
      {"another host's name", ScriptedOptions::Cert::TestCA, Trust::None, "elsewhere.example",
       CertificateProblem::Untrusted},
      {"self-signed, pinned", ScriptedOptions::Cert::SelfSigned, Trust::Own, "", std::nullopt},
      {"another host's name, pinned", ScriptedOptions::Cert::TestCA, Trust::Own, "elsewhere.example",
       std::nullopt},
      {"trusted, another pin", ScriptedOptions::Cert::TestCA, Trust::Other, "",
       CertificateProblem::PinMismatch},
      {"self-signed, another pin", ScriptedOptions::Cert::SelfSigned, Trust::Other, "",
       CertificateProblem::PinMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOptions o;
    o.cert = c.cert;
    auto server = ScriptedServer::Listen(o);
    ASSERT_TRUE(server) << server.error().Message();
    // The expected value comes from openssl and the certificate file, so the client's own hashing
    // is checked against an independent result.
    const std::string expected = quorletest::OpensslFingerprintSHA256((*server)->CertFile());
    ASSERT_EQ(expected.size(), 95u) << "openssl printed no fingerprint";
    const Fingerprint own = *ParseFingerprint(expected);

    TLSConfig tls;
    tls.ServerName = c.serverName;
    if (c.pin == Trust::Own) tls.PinnedSHA256 = own;
    if (c.pin == Trust::Other) {
      Fingerprint other = own;
      // Only the lowest bit of the last byte differs, so a comparison that stopped short of byte
      // 31 would accept the wrong pin.
      other[31] ^= 1;
      tls.PinnedSHA256 = other;
    }
    AsyncDial dial((*server)->Address(), "trust",
                   quorletest::DialOptions::With(Dialer{5s, std::nullopt}, nullptr, tls));
    ASSERT_TRUE((*server)->Accept());
    // The server has to play its side of the session before the wait below, since an accepted dial
    // goes on to synchronise.
    if (!c.refused) {
      ASSERT_TRUE((*server)->Handshake());
      MumbleProto::ChannelState root;
      root.set_channel_id(0);
      root.set_name("Root");
      ASSERT_TRUE((*server)->Send(root));
      MumbleProto::ServerSync sync;
      sync.set_session(1);
      ASSERT_TRUE((*server)->Send(sync));
    }
    auto out = dial.Wait(10s);
    ASSERT_TRUE(out);
    if (!c.refused) {
      ASSERT_TRUE(*out) << out->error().Message();
      auto client = std::move(**out);
      out.reset();
      quorletest::Hangup(client);
      continue;
    }
    ASSERT_FALSE(*out);
    const Error& err = out->error();
    const CertificateError* cert = err.AsCertificate();
    // Null means that the dial failed for a reason other than the certificate, so this must be
    // ruled out before cert is used.
    ASSERT_NE(cert, nullptr) << err.Message();
    EXPECT_EQ(cert->Problem, *c.refused) << err.Message();
    // The user is shown the certificate that was presented.
    EXPECT_EQ(FormatFingerprint(cert->Certificate.SHA256), expected);
    EXPECT_NE(cert->Certificate.Subject.find("CN="), std::string::npos) << cert->Certificate.Subject;
    EXPECT_FALSE(cert->Certificate.Issuer.empty());
    EXPECT_NE(cert->Certificate.NotAfter.find(" UTC"), std::string::npos) << cert->Certificate.NotAfter;
    // Nothing of the session was sent to a server that was refused.
    EXPECT_FALSE((*server)->ReadFrame());
  }
}

}  // namespace
}  // namespace quorle
