#pragma once
// Fixtures of the service tests: a client over an in-memory pipe with a
// small mirror, a recorder of every kind of event, and the server's end of
// the pipe as a Conn so the test can read what the client wrote.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/acl.h"
#include "quorle/bans.h"
#include "quorle/client.h"
#include "quorle/contextaction.h"
#include "quorle/internal/client_state.h"
#include "quorle/userlist.h"
#include "quorle/userstats.h"
#include "testing/events.h"
#include "testing/memstream.h"

namespace quorle::svctest {

inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Root 0 with children 1 "A" and 2 "B", and 3 "C" under 1; users 5
// ("alice", in 1) and 6 ("bob", in 2).
struct Session {
  std::shared_ptr<Config> config = NewConfig();
  std::shared_ptr<quorletest::EventLog> ev = quorletest::EventLog::AttachTo(*config);
  std::unique_ptr<Conn> server;
  std::shared_ptr<Client> client;

  explicit Session(bool synced = true, bool withMirror = true) {
    auto [a, b] = MemoryPipe();
    server = NewConn(std::move(b));
    server->Timeout = std::chrono::seconds(2);
    client = quorle::internal::Access::newClient(config, std::move(a));
    if (withMirror) {
      channel(0, std::nullopt, "Root");
      channel(1, 0, "A");
      channel(2, 0, "B");
      channel(3, 1, "C");
      user(5, 1, "alice");
      user(6, 2, "bob");
    }
    if (synced) quorle::internal::state(*client).state_.store(StateSynced);
    ev->Clear();
  }

  Status feedRaw(uint16_t type, const std::string& payload) {
    return quorle::internal::Access::dispatch(*client, type, bytes(payload));
  }
  Status feed(uint16_t type, const google::protobuf::MessageLite& m) {
    return feedRaw(type, m.SerializePartialAsString());
  }
  template <class M>
  Status feedText(uint16_t type, const std::string& text);
  void channel(uint32_t id, std::optional<uint32_t> parent, const std::string& name) {
    MumbleProto::ChannelState m;
    m.set_channel_id(id);
    if (parent) m.set_parent(*parent);
    m.set_name(name);
    ASSERT_TRUE(feed(MsgChannelState, m));
  }
  void user(uint32_t session, uint32_t channel, const std::string& name) {
    MumbleProto::UserState m;
    m.set_session(session);
    m.set_channel_id(channel);
    m.set_name(name);
    ASSERT_TRUE(feed(MsgUserState, m));
  }
  UserPtr u(uint32_t s) { return client->Users.at(s); }
  ChannelPtr ch(uint32_t id) { return client->Channels.at(id); }

  struct Frame {
    uint16_t type = 0;
    std::string payload;
  };
  // The next frame the client wrote (fails the test after 2 s of nothing).
  std::optional<Frame> next() {
    auto p = server->ReadPacket();
    if (!p) {
      ADD_FAILURE() << "no frame from the client: " << p.error().Message();
      return std::nullopt;
    }
    return Frame{p->type, std::string(reinterpret_cast<const char*>(p->data.data()), p->data.size())};
  }
  // Writes a frame no request ever sends, to show that nothing was written
  // before it.
  void mark() { ASSERT_TRUE(client->Conn->WritePacket(MsgCryptSetup, {})); }
  void expectMark() {
    auto f = next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, MsgCryptSetup) << "an unexpected frame of type " << f->type;
  }
};

// Decodes a frame as the schema message of want's type and compares it
// with want field by field, presence included (proto2 reflection lists only
// the fields that are present).
inline void expectFrame(const std::optional<Session::Frame>& f, const google::protobuf::Message& want) {
  ASSERT_TRUE(f);
  auto type = MessageTypeOf(want);
  ASSERT_TRUE(type);
  ASSERT_EQ(f->type, *type) << "frame type for " << want.GetTypeName();
  std::unique_ptr<google::protobuf::Message> got(want.New());
  ASSERT_TRUE(got->ParsePartialFromString(f->payload));
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(want, *got)) << want.GetTypeName() << ": " << diff
                                     << "\nwant: " << want.ShortDebugString()
                                     << "\ngot:  " << got->ShortDebugString();
}

// A schema message from its text form; required fields may be left out.
template <class M>
M parseText(const std::string& text) {
  M m;
  google::protobuf::TextFormat::Parser p;
  p.AllowPartialMessage(true);
  EXPECT_TRUE(p.ParseFromString(text, &m)) << text;
  return m;
}

template <class M>
Status Session::feedText(uint16_t type, const std::string& text) {
  return feed(type, parseText<M>(text));
}

}  // namespace quorle::svctest
