// Typed text through the real server: the HTML sent arrives unchanged at a
// peer, renders as typed, and this program shows it as the table says; the
// length limit the server announces is the one it enforces, measured as
// this program measures it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "outgoing_cases.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/permission.h"
#include "quorle/user.h"
#include "testing/murmur.h"
#include "tolvan/text/outgoing.h"

namespace {

using quorletest::Dialled;
using quorletest::EventLog;
using quorletest::MurmurOptions;
using quorletest::MurmurServer;

std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n.fetch_add(1));
}

std::unique_ptr<Dialled> dial(const MurmurServer& srv, const std::string& name) {
  auto p = std::make_unique<Dialled>();
  auto r = p->Dial(srv.Address(), name);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message()) << "\n" << srv.Log();
  return r ? std::move(p) : nullptr;
}

// The own channel of a client, read inside Do.
quorle::ChannelPtr ownChannel(quorle::Client& c) {
  quorle::ChannelPtr ch;
  c.Do([&] { ch = c.Self ? c.Self->Channel : nullptr; });
  return ch;
}

TEST(LiveTypedText, ArrivesAsTypedAtAPeer) {
  auto srv = MurmurServer::Shared();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto a = dial(**srv, unique("typist"));
  auto b = dial(**srv, unique("reader"));
  ASSERT_TRUE(a && b);
  const auto channel = ownChannel(**a);
  ASSERT_TRUE(channel);
  for (const auto& c : tolvantest::kTypedCases) channel->Send(tolvan::PlainToHtml(c.typed), false);
  const size_t n = std::size(tolvantest::kTypedCases);
  ASSERT_TRUE(
      b->log->WaitFor([&](const EventLog& l) { return l.texts().size() >= n; }, std::chrono::seconds(20)))
      << (*srv)->Log();
  const auto texts = b->log->Texts();
  for (size_t i = 0; i < n; ++i) {
    const auto& c = tolvantest::kTypedCases[i];
    const std::string& got = texts[i].event.Message;
    EXPECT_EQ(got, c.sent) << "typed: " << testing::PrintToString(c.typed);
    EXPECT_EQ(tolvantest::RenderedAsHtml(got), c.typed);
    EXPECT_EQ(tolvantest::ShownByThisProgram(got), c.shown);
  }
}

// A server of its own with a small limit: what this program would let
// through, the server takes; one unit more, it refuses. Characters beyond
// the basic plane count twice on both sides.
TEST(LiveTypedText, TheAnnouncedLimitIsTheOneEnforced) {
  MurmurOptions o;
  o.ini = {{"textmessagelength", "20"}};
  auto srv = MurmurServer::Start(o);
  ASSERT_TRUE(srv) << srv.error().Message();
  auto a = dial(**srv, unique("typist"));
  auto b = dial(**srv, unique("reader"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->log->WaitFor([](const EventLog& l) { return !l.configs().empty(); })) << (*srv)->Log();
  const auto limit =
      a->log->With([](const EventLog& l) { return l.configs().back().event.MaximumMessageLength; });
  ASSERT_EQ(limit, 20);
  const auto channel = ownChannel(**a);
  ASSERT_TRUE(channel);

  const std::string emoji = "\xf0\x9f\x98\x80";
  const struct {
    std::string typed;
    bool fits;
  } cases[] = {
      {std::string(20, 'x'), true},          {std::string(21, 'x'), false},
      {emoji + std::string(18, 'y'), true},                                         // 2 + 18
      {emoji + std::string(19, 'y'), false}, {"a<b" + std::string(13, 'z'), true},  // "a&lt;b": 6 + 13 = 19
  };
  size_t delivered = 0, refused = 0;
  for (const auto& c : cases) {
    const std::string html = tolvan::PlainToHtml(c.typed);
    EXPECT_EQ(tolvan::LengthRefusal(html, limit) == std::nullopt, c.fits) << c.typed;
    channel->Send(html, false);
    if (c.fits) {
      ++delivered;
      ASSERT_TRUE(b->log->WaitFor([&](const EventLog& l) { return l.texts().size() == delivered; }))
          << c.typed << "\n"
          << (*srv)->Log();
      EXPECT_EQ(b->log->With([](const EventLog& l) { return l.texts().back().event.Message; }), html);
    } else {
      ++refused;
      ASSERT_TRUE(a->log->WaitFor([&](const EventLog& l) { return l.denied().size() == refused; }))
          << c.typed << "\n"
          << (*srv)->Log();
      EXPECT_EQ(a->log->With([](const EventLog& l) { return l.denied().back().event.Type.value; }),
                quorle::PermissionDeniedTextTooLong.value);
    }
  }
  EXPECT_EQ(b->log->Texts().size(), delivered);
}

}  // namespace
