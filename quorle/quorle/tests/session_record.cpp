// Records what a real mumble-server sends in one session, as fuzz seeds:
//   session_record OUTDIR
// writes OUTDIR/session.bin (every frame of the session, as received) and
// OUTDIR/frame-TT-NN.bin (each frame alone). The recording connection speaks
// the handshake itself through Conn, so the frames are exactly the server's;
// a SuperUser session meanwhile makes channels, links, a comment and a kick,
// so that the recording holds more than the bare initial state.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/tls.h"
#include "testing/murmur.h"
#include "testing/scripted.h"

namespace {

using namespace std::chrono_literals;

std::string frameBytes(uint16_t type, std::span<const uint8_t> payload) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const uint8_t h[6] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                        static_cast<uint8_t>(n >> 24),   static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8),    static_cast<uint8_t>(n)};
  out.append(reinterpret_cast<const char*>(h), 6);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "session_record: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: session_record OUTDIR");
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);

  auto server = quorletest::MurmurServer::Start();
  if (!server) return fail(server.error().Message());
  auto& srv = **server;

  auto admin = srv.DialSuperUser();
  if (!admin) return fail("SuperUser: " + admin.error().Message());
  auto bystander = srv.Dial("bystander");
  if (!bystander) return fail("bystander: " + bystander.error().Message());
  auto send = [&](const google::protobuf::MessageLite& m) { (void)(*admin)->Conn->WriteProto(m); };
  for (const char* name : {"Lobby", "Games", "Music"}) {
    MumbleProto::ChannelState c;
    c.set_parent(0);
    c.set_name(name);
    c.set_description(fmt::format("<b>{}</b> channel", name));
    send(c);
  }
  std::this_thread::sleep_for(300ms);

  auto conn = quorletest::DialBare(srv.Address(), "recorder");
  if (!conn) return fail("dial: " + conn.error().Message());
  (*conn)->Timeout = 700ms;
  MumbleProto::Ping p;
  p.set_timestamp(1);
  if (auto r = (*conn)->WriteProto(p); !r) return fail("write: " + r.error().Message());

  std::string session;
  std::map<uint16_t, int> perType;
  bool synced = false;
  bool acted = false;
  uint32_t bystanderSession = 0;
  (*bystander)->Do([&] { bystanderSession = (*bystander)->Self->Session; });
  for (;;) {
    auto f = (*conn)->ReadPacket();
    if (!f) break;  // the server went quiet for the frame time-out
    session += frameBytes(f->type, f->data);
    const int n = perType[f->type]++;
    if (n < 4) {
      std::FILE* fp = std::fopen((out / fmt::format("frame-{:02}-{:02}.bin", f->type, n)).c_str(), "wb");
      if (fp == nullptr) return fail("cannot write the seeds");
      const std::string one = frameBytes(f->type, f->data);
      std::fwrite(one.data(), 1, one.size(), fp);
      std::fclose(fp);
    }
    if (f->type == quorle::MsgServerSync) synced = true;
    if (synced && !acted) {
      acted = true;
      // Changes after the sync: a new channel, a link, a comment, a kick, a text.
      MumbleProto::ChannelState c;
      c.set_parent(0);
      c.set_name("Late");
      c.set_position(3);
      send(c);
      MumbleProto::UserState comment;
      comment.set_session(bystanderSession);
      comment.set_comment("hello from the bystander");
      (void)(*bystander)->Conn->WriteProto(comment);
      MumbleProto::TextMessage t;
      t.add_channel_id(0);
      t.set_message("<i>welcome</i>");
      send(t);
      MumbleProto::UserRemove kick;
      kick.set_session(bystanderSession);
      kick.set_reason("recorded");
      send(kick);
    }
  }
  (*conn)->Close();
  std::FILE* fp = std::fopen((out / "session.bin").c_str(), "wb");
  if (fp == nullptr) return fail("cannot write session.bin");
  std::fwrite(session.data(), 1, session.size(), fp);
  std::fclose(fp);
  std::printf("session_record: %zu bytes, %d frame types, synced=%d\n", session.size(),
              static_cast<int>(perType.size()), synced ? 1 : 0);

  // A refused session too: SuperUser with a wrong password.
  auto refused = quorletest::DialBare(srv.Address(), "SuperUser", "not the password");
  if (!refused) return fail("dial: " + refused.error().Message());
  (*refused)->Timeout = 700ms;
  std::string rejected;
  for (;;) {
    auto f = (*refused)->ReadPacket();
    if (!f) break;
    rejected += frameBytes(f->type, f->data);
  }
  if (std::FILE* rf = std::fopen((out / "session-rejected.bin").c_str(), "wb")) {
    std::fwrite(rejected.data(), 1, rejected.size(), rf);
    std::fclose(rf);
  }

  quorletest::Hangup(*bystander);
  quorletest::Hangup(*admin);
  return synced && !rejected.empty() ? 0 : 1;
}
