// The CryptSetup cases on an in-memory session, and the choice of transport.
#include <gtest/gtest.h>

#include "testutil.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using internal::ChooseDatagrams;
using internal::TransportView;

std::string bytes(size_t n, char c) { return std::string(n, c); }

TEST(CryptSetupHandler, KeyResyncAndTheServersRequest) {
  testutil::Harness h;
  h.config->ForceTunnel = true;  // the in-memory stream has no address anyway
  auto& udp = internal::state(*h.client).udp;
  Conn server(std::move(h.peer));

  // The same empty message is used twice: with no key set it is refused, and once a key is there
  // it is taken as a request for the client's nonce.
  MumbleProto::CryptSetup empty;
  EXPECT_FALSE(h.feed(MsgCryptSetup, empty)) << "nothing to answer before a key";

  // Wrong sizes leave no key.
  struct Sizes {
    size_t key, client, server;
  };
  // Each row spoils one field and leaves the other two at 16 bytes: a key of 15, a client nonce of
  // 17, a server nonce of 0. So a refusal can only come from that field.
  for (const Sizes s : {Sizes{15, 16, 16}, Sizes{16, 17, 16}, Sizes{16, 16, 0}}) {
    MumbleProto::CryptSetup m;
    m.set_key(bytes(s.key, 'k'));
    m.set_client_nonce(bytes(s.client, 'c'));
    m.set_server_nonce(bytes(s.server, 's'));
    EXPECT_FALSE(h.feed(MsgCryptSetup, m));
    EXPECT_FALSE(udp.EncryptNonce());
  }
  MumbleProto::CryptSetup full;
  full.set_key(bytes(16, 'k'));
  full.set_client_nonce(bytes(16, 'c'));
  full.set_server_nonce(bytes(16, 's'));
  ASSERT_TRUE(h.feed(MsgCryptSetup, full));
  const auto nonce = udp.EncryptNonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), bytes(16, 'c'));
  EXPECT_FALSE(udp.IsOpen()) << "forced to the tunnel: no socket";

  // The server's new nonce: one resync; a wrong size or a mix is ignored.
  MumbleProto::CryptSetup resync;
  resync.set_server_nonce(bytes(16, 't'));
  ASSERT_TRUE(h.feed(MsgCryptSetup, resync));
  EXPECT_EQ(udp.Received().resync, 1u);
  resync.set_server_nonce(bytes(8, 't'));
  EXPECT_FALSE(h.feed(MsgCryptSetup, resync));
  MumbleProto::CryptSetup mixed;
  // Both nonces without a key are neither a full setup nor a resync. Had either been taken, the
  // count or the 'c' nonce checked below would differ.
  mixed.set_server_nonce(bytes(16, 'u'));
  mixed.set_client_nonce(bytes(16, 'u'));
  EXPECT_FALSE(h.feed(MsgCryptSetup, mixed));
  EXPECT_EQ(udp.Received().resync, 1u);

  // An empty one asks for our nonce: the answer holds only that.
  ASSERT_TRUE(h.feed(MsgCryptSetup, empty));
  auto p = server.ReadPacket();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->type, MsgCryptSetup);
  MumbleProto::CryptSetup answer;
  ASSERT_TRUE(answer.ParseFromArray(p->data.data(), static_cast<int>(p->data.size())));
  EXPECT_FALSE(answer.has_key() || answer.has_server_nonce());
  // Still the nonce from the full setup: nothing was encrypted in between, and the resync replaced
  // only the server's.
  EXPECT_EQ(answer.client_nonce(), bytes(16, 'c'));
  EXPECT_EQ(h.client->Transport(), VoiceTransport::Tunnel);
}

TEST(ChooseDatagrams, Table) {
  const internal::DatagramTiming t;  // 15 s without pings back, 20 s to the first counts
  struct Case {
    const char* name;
    TransportView v;
    bool want;
  };
  // Builds a view with a socket present. The last two counts are those noted at the fallback; they
  // stay 0 for rows that never fell back.
  auto view = [](bool onUDP, bool fellBack, std::chrono::milliseconds since,
                 std::optional<std::chrono::milliseconds> pingBack, uint32_t good, uint32_t serverGood,
                 uint32_t goodAt = 0, uint32_t serverAt = 0) {
    TransportView v;
    v.haveSocket = true;
    v.onUDP = onUDP;
    v.fellBack = fellBack;
    v.sinceConnect = since;
    v.sincePingBack = pingBack;
    v.good = good;
    v.serverGood = serverGood;
    v.goodAtFallback = goodAt;
    v.serverGoodAtFallback = serverAt;
    return v;
  };
  // The other values speak for datagrams (a ping back 1 s ago, ten good each way), so the false
  // wanted here can only come from the missing socket.
  TransportView noSocket = view(true, false, 1s, 1s, 10, 10);
  noSocket.haveSocket = false;
  // The rows sit on both sides of each limit. A ping back 15 s ago counts as lost, 14 s does not;
  // a zero count is tolerated at 19 s but not at 20 s. After a fallback both counts must have
  // grown by more than 3: 53 - 50 = 3 keeps the tunnel, 54 - 50 = 4 on both sides returns to
  // datagrams.
  const Case cases[] = {
      {"no socket (no key, or forced)", noSocket, false},
      {"start: no ping back yet", view(false, false, 1s, std::nullopt, 0, 0), false},
      {"the first ping back", view(false, false, 1s, 100ms, 1, 0), true},
      {"working", view(true, false, 30s, 2s, 50, 50), true},
      {"no count from the server after 20 s", view(true, false, 20s, 1s, 50, 0), false},
      {"none of ours after 20 s", view(true, false, 20s, 1s, 0, 50), false},
      {"19 s: still waiting for counts", view(true, false, 19s, 1s, 5, 0), true},
      {"pings stopped coming back", view(true, false, 60s, 15s, 50, 50), false},
      {"pings late but not lost", view(true, false, 60s, 14s, 50, 50), true},
      {"after a fallback: pings back but counts grew by 3", view(false, true, 60s, 1s, 53, 60, 50, 50),
       false},
      {"after a fallback: only ours grew", view(false, true, 60s, 1s, 60, 53, 50, 50), false},
      {"after a fallback: both grew past 3", view(false, true, 60s, 1s, 54, 54, 50, 50), true},
      {"after a fallback: counts grew but pings stopped", view(false, true, 60s, 16s, 60, 60, 50, 50), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseDatagrams(c.v, t), c.want) << c.name;
}

}  // namespace
}  // namespace quorle
