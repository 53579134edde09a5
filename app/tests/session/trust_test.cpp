// Trust on first use against the real server presenting a self-signed
// certificate: the question, the pin written on "y", a later start that
// connects without asking, a changed certificate refused at start and during
// reconnection (never asked about), and "n" or a quit ending the program.
#include "tolvan/session/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app_harness.h"
#include "base/testing/files.h"
#include "testing/murmur.h"
#include "testing/testca.h"

namespace tolvantest {
namespace {

// The server presents a new self-signed certificate from now on.
std::string PresentSelfSigned(quorletest::MurmurServer& srv, const std::string& stem) {
  auto cert = quorletest::MakeSelfSigned(srv.Dir(), stem, "localhost");
  if (!cert) return {};
  quorletest::MurmurOptions o;
  o.ini = {{"sslCert", cert->certFile}, {"sslKey", cert->keyFile}};
  if (!srv.Restart(o)) return {};
  return quorletest::OpensslFingerprintSHA256(cert->certFile);
}

AppOptions With(const quorletest::MurmurServer& srv, std::optional<std::string> yaml) {
  AppOptions o;
  o.address = srv.Address();
  o.username = "tofu";
  o.configYAML = std::move(yaml);
  return o;
}

TEST(TrustOnFirstUse, AskPinReconnectAndRefuseAChangedCertificate) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  const std::string first = PresentSelfSigned(srv, "first");
  ASSERT_EQ(first.size(), 95u);
  const std::string question = "Trust this certificate for " + srv.Address() + "? (y/n)";

  std::string file;  // the configuration after the first run
  {
    auto started = App::Start(With(srv, std::nullopt));
    ASSERT_TRUE(started) << started.error().Message();
    auto& app = **started;
    ASSERT_TRUE(app.WaitForOutput(question)) << app.Dump();
    EXPECT_TRUE(app.WaitForOutput("SHA-256 fingerprint: " + first)) << app.Dump();
    EXPECT_TRUE(app.WaitForOutput("Subject: CN=localhost")) << app.Dump();
    EXPECT_FALSE(app.Exited());
    app.Type("Yes");
    app.Key(static_cast<uint16_t>(uiterm::KeyEnter.value));
    ASSERT_TRUE(app.WaitForOutput("] Connected to 127.0.0.1:")) << app.Dump();
    // Laid out for the connection's input status, as a first dial without a
    // question is; a verified connection is not called insecure.
    EXPECT_TRUE(app.WaitForRow(30 - 1, "[Root] ")) << app.Dump();
    EXPECT_TRUE(app.WaitForRow(30 - 2, " Idle ")) << app.Dump();
    EXPECT_EQ(app.Row(30 - 2).find("insecure"), std::string::npos) << app.Dump();
    file = basetest::ReadAll(app.ConfigPath());
    EXPECT_NE(file.find("certificate: " + first), std::string::npos) << file;

    // The server comes back with another certificate: the reconnection says
    // so, again and again, and neither asks nor connects.
    const std::string second = PresentSelfSigned(srv, "second");
    ASSERT_EQ(second.size(), 95u);
    const std::string changed =
        "tolvan: the server's certificate has changed: expected " + first + ", got " + second;
    ASSERT_TRUE(app.WaitForOutput(changed)) << app.Dump();
    ASSERT_TRUE(App::WaitUntil([&] {
      int n = 0;
      for (const auto& l : app.OutputLines()) n += l.find(changed) != std::string::npos;
      return n >= 2;
    })) << app.Dump();
    int asked = 0, connected = 0;
    for (const auto& l : app.OutputLines()) {
      asked += l.find("Trust this certificate") != std::string::npos;
      connected += l.find("] Connected to") != std::string::npos;
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(app.Quit());
    EXPECT_EQ(app.ExitStatus(), 0);

    // A start with the pin meets the second certificate: it ends at once.
    auto again = App::Start(With(srv, file));
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_TRUE((*again)->WaitExit()) << (*again)->Dump();
    EXPECT_EQ((*again)->ExitStatus(), 1);
    EXPECT_EQ((*again)->ExitMessage(), changed);
  }

  // Back to the first certificate: the pinned start connects without asking.
  {
    auto cert = quorletest::MakeSelfSigned(srv.Dir(), "first", "localhost");
    ASSERT_TRUE(cert);  // same stem: the files are replaced, so make the pin match again
    quorletest::MurmurOptions o;
    o.ini = {{"sslCert", cert->certFile}, {"sslKey", cert->keyFile}};
    ASSERT_TRUE(srv.Restart(o));
    const std::string now = quorletest::OpensslFingerprintSHA256(cert->certFile);
    std::string pinned = file;
    const auto at = pinned.find(first);
    ASSERT_NE(at, std::string::npos);
    pinned.replace(at, first.size(), now);
    auto started = App::Start(With(srv, pinned));
    ASSERT_TRUE(started) << started.error().Message();
    auto& app = **started;
    ASSERT_TRUE(app.WaitForOutput("] Connected to 127.0.0.1:")) << app.Dump();
    for (const auto& l : app.OutputLines()) EXPECT_EQ(l.find("Trust this"), std::string::npos) << l;
    EXPECT_TRUE(app.Quit());
  }
}

// A pin that cannot be saved ends nothing: the failure is shown, the pin
// holds for this run and the connection is made.
TEST(TrustOnFirstUse, APinThatCannotBeSavedIsShownAndTheConnectionGoesOn) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  const std::string cert = PresentSelfSigned(srv, "unsaved");
  ASSERT_EQ(cert.size(), 95u);
  auto started = App::Start(With(srv, std::nullopt));
  ASSERT_TRUE(started) << started.error().Message();
  auto& app = **started;
  ASSERT_TRUE(app.WaitForOutput("Trust this certificate for")) << app.Dump();
  const std::string before = basetest::ReadAll(app.ConfigPath());
  const std::string blocker = app.ConfigPath() + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  app.Type("y");
  app.Key(static_cast<uint16_t>(uiterm::KeyEnter.value));
  ASSERT_TRUE(app.WaitForOutput("] Connected to 127.0.0.1:")) << app.Dump();
  EXPECT_TRUE(app.WaitForOutput("] cannot save the configuration: ")) << app.Dump();
  EXPECT_TRUE(app.WaitForRow(30 - 2, "cannot save the configuration: ")) << app.Dump();
  EXPECT_TRUE(app.WaitForOutput("Pinned the certificate " + cert)) << app.Dump();
  EXPECT_EQ(basetest::ReadAll(app.ConfigPath()), before);
  EXPECT_FALSE(app.Exited());
  ::rmdir(blocker.c_str());
  EXPECT_TRUE(app.Quit());
  EXPECT_EQ(app.ExitStatus(), 0);
}

TEST(TrustOnFirstUse, NoOrQuitEndsWithTheVerificationError) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  ASSERT_EQ(PresentSelfSigned(srv, "untrusted").size(), 95u);
  const std::string question = "Trust this certificate for " + srv.Address() + "? (y/n)";

  struct Way {
    const char* name;
    std::function<void(App&)> answer;
  };
  const Way ways[] = {
      {"no", [](App& a) { a.Type(" No "), a.Key(static_cast<uint16_t>(uiterm::KeyEnter.value)); }},
      {"quit key", [](App& a) { a.Key(static_cast<uint16_t>(uiterm::KeyF10.value)); }},
      {"exit command", [](App& a) { a.Command("exit"); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    auto started = App::Start(With(srv, std::nullopt));
    ASSERT_TRUE(started) << started.error().Message();
    auto& app = **started;
    ASSERT_TRUE(app.WaitForOutput(question)) << app.Dump();
    // Anything else asks again.
    app.Type("maybe");
    app.Key(static_cast<uint16_t>(uiterm::KeyEnter.value));
    ASSERT_TRUE(App::WaitUntil([&] {
      int n = 0;
      for (const auto& l : app.OutputLines()) n += l.find("? (y/n)") != std::string::npos;
      return n == 2;
    })) << app.Dump();
    w.answer(app);
    ASSERT_TRUE(app.WaitExit()) << app.Dump();
    EXPECT_EQ(app.ExitStatus(), 1);
    EXPECT_NE(app.ExitMessage().find("certificate verify failed"), std::string::npos) << app.ExitMessage();
    // Nothing was pinned.
    EXPECT_EQ(basetest::ReadAll(app.ConfigPath()).find("certificate:"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvantest
