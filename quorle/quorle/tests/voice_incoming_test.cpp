// Incoming voice: tunnelled packets, codec negotiation, the listener list.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "quorle/internal/client_state.h"
#include "quorle/varint/varint.h"
#include "quorle/voicetarget.h"
#include "quorleutil/listener.h"
#include "testing/events.h"
#include "voice_fakes.h"

namespace quorle {
namespace {

using voicetest::RecordingListener;
using voicetest::VoiceHarness;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes varintBytes(int64_t v) {
  uint8_t buf[10];
  // Encode returns how many bytes it wrote, and only those are copied out of the buffer.
  const size_t n = varint::Encode(buf, v);
  return Bytes(buf, buf + n);
}

// header, session, sequence, length, payload, then the trailing bytes.
Bytes packet(uint8_t header, int64_t session, int64_t seq, int64_t length, const Bytes& payload,
             const Bytes& trailing = {}) {
  Bytes b{header};
  // The length is a parameter of its own and is not taken from the payload, so that a row can
  // announce more bytes than it carries.
  for (int64_t v : {session, seq, length}) {
    auto e = varintBytes(v);
    b.insert(b.end(), e.begin(), e.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.end(), trailing.begin(), trailing.end());
  return b;
}

// A well-formed packet. The top three bits of the header are the codec and the low five the
// target, so 0x80 is codec 4 with target 0. The marker fills the payload and lets a test tell
// packets apart: good(1, 9, 2) carries {9, 9}.
Bytes good(int64_t session, uint8_t marker = 7, size_t size = 3) {
  return packet(0x80, session, 0, static_cast<int64_t>(size), Bytes(size, marker));
}

// Low byte first whatever the byte order of the host: 1.5f is 0x3FC00000 and becomes 00 00 C0 3F.
Bytes floatLE(float v) {
  const auto u = std::bit_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

size_t packetsOf(RecordingListener& l) {
  size_t n = 0;
  for (auto& s : l.streams()) n += s.packets.size();
  return n;
}

struct BadRow {
  std::string name;
  Bytes bytes;
  const Sentinel* want;
};

// The rows cut or falsify the packet one field after another. They count on session 1 being known
// and session 99 not: a caller that adds user 99 first turns "unknown session" into a good packet.
// In the cut rows the first byte of a number promises more bytes than follow, as 0x80 promises a
// second one. 0x2000 is the terminator bit beside the length, so 0x2000 | 5 still announces 5
// bytes where only 4 follow.
std::vector<BadRow> badRows() {
  return {
      {"empty", {}, &errInvalidProtobuf},
      {"codec 3", {0x7F, 0x01, 0x00, 0x01, 0x07}, &errUnsupportedAudio},
      {"codec 5", {0xA0, 0x01, 0x00, 0x01, 0x07}, &errUnsupportedAudio},
      {"codec 0", {0x00, 0x01, 0x00, 0x01, 0x07}, &errUnsupportedAudio},
      {"no session", {0x80}, &errInvalidProtobuf},
      {"cut session", {0x80, 0x80}, &errInvalidProtobuf},
      {"unknown session", good(99), &errInvalidProtobuf},
      {"no sequence", {0x80, 0x01}, &errInvalidProtobuf},
      {"cut sequence", {0x80, 0x01, 0xC0, 0x00}, &errInvalidProtobuf},
      {"no length", {0x80, 0x01, 0x00}, &errInvalidProtobuf},
      {"cut length", {0x80, 0x01, 0x00, 0x81}, &errInvalidProtobuf},
      {"length past the end", packet(0x80, 1, 0, 5, {1, 2, 3, 4}), &errInvalidProtobuf},
      {"terminated length past the end", packet(0x80, 1, 0, 0x2000 | 5, {1, 2, 3, 4}), &errInvalidProtobuf},
      {"negative length", packet(0x80, 1, 0, -1, {1, 2, 3}), &errInvalidProtobuf},
      {"huge length", packet(0x80, 1, 0, int64_t{1} << 62, {1, 2, 3}), &errInvalidProtobuf},
      {"empty payload", packet(0x80, 1, 0, 0, {}), &errInvalidProtobuf},
      {"empty terminated payload", packet(0x80, 1, 0, 0x2000, {}), &errInvalidProtobuf},
  };
}

TEST(VoiceIncoming, EveryBadPacketIsDroppedAndTheNextPlays) {
  VoiceHarness h;
  auto l = h.attach();
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  const size_t users = h.client->Users.size();
  // Counts the good packets only. A refused packet that still reached the listener would push its
  // count past this one.
  size_t delivered = 0;
  for (const auto& row : badRows()) {
    SCOPED_TRACE(row.name);
    auto r = h.voice(row.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == *row.want) << r.error().Message();
    EXPECT_EQ(h.client->Users.size(), users);
    ASSERT_TRUE(h.voice(good(1)));
    ++delivered;
    // The listener stores packets on a task of its own, so the test has to wait for the count and
    // cannot read it straight after the dispatch.
    ASSERT_TRUE(l->waitFor([&](auto& s) { return s.size() == 1 && s[0].packets.size() == delivered; }));
  }
  EXPECT_EQ(l->streams().size(), 1u) << "one stream for the one user throughout";
}

TEST(VoiceIncoming, TheReadLoopSurvivesBadPacketsAndEndsTheQueuesWithTheSession) {
  VoiceHarness h;
  auto l = h.attach();
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  // The real read loop runs here, on its own thread. The other way in, h.voice, hands a packet
  // straight to dispatch and would not show that the loop goes on after an error.
  std::jthread reader([&] { quorle::internal::Access::readRoutine(*h.client); });
  for (const auto& row : badRows()) ASSERT_TRUE(h.server->WritePacket(MsgUDPTunnel, row.bytes));
  ASSERT_TRUE(h.server->WritePacket(MsgUDPTunnel, good(1, 42)));
  // A control message after all that still gets through.
  MumbleProto::UserState st;
  st.set_session(2);
  // Channel 0 exists already, because addUser announced it before user 1.
  st.set_channel_id(0);
  st.set_name("late");
  const std::string bytes = st.SerializeAsString();
  ASSERT_TRUE(h.server->WritePacket(MsgUserState,
                                    std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  // Exactly one packet: none of the bad rows written before it was delivered.
  ASSERT_TRUE(l->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 1; }));
  EXPECT_EQ(l->streams()[0].packets[0]->Frame, Bytes(3, 42));
  // Decoded by whoever takes it, with the codec the packet names.
  FrameDecoder d;
  auto pcm = d.Decode(*l->streams()[0].packets[0]);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().Message();
  // The fake decoder turns each payload byte into a stereo pair, so 3 bytes of 42 give 6 samples
  // of 42.
  EXPECT_EQ(*pcm, AudioBuffer(6, 42));
  // The one decoder is the one FrameDecoder made just above; reception made none.
  EXPECT_EQ(h.codec->log->decodersMade.load(), 1);
  // Closing the far end is what lets the read loop return. Without it the join below would wait
  // forever.
  h.server->Close();
  reader.join();
  // The user table is looked at only after the join, when the read loop can no longer be changing
  // it.
  EXPECT_TRUE(h.client->Users.contains(2));
  EXPECT_TRUE(l->waitFor([](auto& s) { return s.size() == 1 && s[0].ended; }))
      << "the end of the session ends its queues";
}

TEST(VoiceIncoming, ThePacketAsDelivered) {
  struct Case {
    std::string name;
    Bytes bytes;
    uint32_t target;
    Bytes frame;
    int64_t sequence;
    bool terminator;
    bool hasPosition;
    float x, y, z;
  };
  // Three floats of 4 bytes. Only exactly 12 trailing bytes are read as a position; with 11 or 13
  // the packet is still delivered, but without one.
  Bytes position;
  for (float v : {1.5f, -2.0f, 1e6f}) {
    auto b = floatLE(v);
    position.insert(position.end(), b.begin(), b.end());
  }
  // 0x9F is codec 4 with all five target bits set, hence 31. 0x2000 | 38 gives a frame of 38 bytes
  // with the terminator set. Sequences keep 64 bits and their sign. The session is narrowed to 32
  // bits, so (1 << 32) | 1 is heard as user 1.
  const Case cases[] = {
      {"plain", good(1, 9, 2), 0, {9, 9}, 0, false, false, 0, 0, 0},
      {"target 31", packet(0x9F, 1, 0, 1, {4}), 31, {4}, 0, false, false, 0, 0, 0},
      {"positioned", packet(0x80, 1, 3, 1, {5}, position), 0, {5}, 3, false, true, 1.5f, -2.0f, 1e6f},
      {"11 trailing bytes", packet(0x80, 1, 3, 1, {5}, Bytes(11, 1)), 0, {5}, 3, false, false, 0, 0, 0},
      {"13 trailing bytes", packet(0x80, 1, 3, 1, {5}, Bytes(13, 1)), 0, {5}, 3, false, false, 0, 0, 0},
      {"terminator bit", packet(0x80, 1, 7, 0x2000 | 38, Bytes(38, 3)), 0, Bytes(38, 3), 7, true, false, 0, 0,
       0},
      {"large sequence",
       packet(0x80, 1, int64_t{1} << 40, 1, {6}),
       0,
       {6},
       int64_t{1} << 40,
       false,
       false,
       0,
       0,
       0},
      {"negative sequence", packet(0x80, 1, -5, 1, {6}), 0, {6}, -5, false, false, 0, 0, 0},
      {"session beyond 32 bits",
       packet(0x80, (int64_t{1} << 32) | 1, 0, 1, {8}),
       0,
       {8},
       0,
       false,
       false,
       0,
       0,
       0},
  };
  VoiceHarness h;
  auto l = h.attach();
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h.voice(c.bytes));
    ++n;
    // All rows come from user 1 and land on one stream, so once it holds n packets the last of
    // them belongs to this row.
    ASSERT_TRUE(l->waitFor([&](auto& s) { return s.size() == 1 && s[0].packets.size() == n; }));
    // A copy of the listener's state. It has to stay in scope, since p below refers into it.
    auto s = l->streams();
    const auto& p = *s[0].packets.back();
    EXPECT_EQ(p.Client, h.client);
    EXPECT_EQ(p.Sender, h.client->Users.at(1));
    ASSERT_TRUE(p.Target);
    EXPECT_EQ(p.Target->ID, c.target);
    EXPECT_TRUE(p.Target->users.empty() && p.Target->channels.empty());
    EXPECT_EQ(p.Frame, c.frame) << "the frame as sent, not decoded";
    EXPECT_TRUE(p.AudioBuffer.empty());
    EXPECT_EQ(p.Codec, h.codec);
    EXPECT_EQ(p.Sequence, c.sequence);
    EXPECT_EQ(p.Terminator, c.terminator);
    EXPECT_EQ(p.HasPosition, c.hasPosition);
    EXPECT_EQ(p.X, c.x);
    EXPECT_EQ(p.Y, c.y);
    EXPECT_EQ(p.Z, c.z);
    EXPECT_FALSE(s[0].ended) << "a terminator does not end the stream";
  }
}

TEST(VoiceIncoming, APacketBeforeNegotiationIsRefused) {
  VoiceHarness h;
  auto l = h.attach();
  // The sender is known, so the missing codec is the only thing left to refuse the packet for.
  ASSERT_TRUE(h.addUser(1));
  auto r = h.voice(good(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errNoCodec);
  // The refused packet must not open a stream either; the next two then share the first one.
  EXPECT_TRUE(l->streams().empty());

  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.voice(good(1)));
  ASSERT_TRUE(h.voice(good(1)));
  ASSERT_TRUE(l->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 2; }));
}

// The read task checks and parses; it never decodes, so no codec time and
// no decoder state is spent on it, whatever arrives and from how many.
TEST(VoiceIncoming, TheReadTaskMakesNoDecoder) {
  VoiceHarness h;
  auto l = h.attach();
  ASSERT_TRUE(h.negotiate());
  constexpr uint32_t kSpeakers = 200;
  ASSERT_TRUE(h.addUser(1));
  // The bad rows must run before the other speakers are added: session 99 is among those, and its
  // row would no longer be refused.
  for (const auto& row : badRows()) EXPECT_FALSE(h.voice(row.bytes)) << row.name;
  for (uint32_t s = 2; s <= kSpeakers; ++s) ASSERT_TRUE(h.addUser(s));
  for (uint32_t s = 1; s <= kSpeakers; ++s) ASSERT_TRUE(h.voice(good(s)));
  // One stream for each speaker shows that all 200 packets got past the checks, so the zero below
  // is not for want of traffic.
  ASSERT_TRUE(l->waitFor([&](auto& s) { return s.size() == kSpeakers; }));
  EXPECT_EQ(h.codec->log->decodersMade.load(), 0);
}

struct ConfigEvents {
  std::vector<ServerConfigEvent> events;
  std::shared_ptr<quorleutil::Listener> listener = std::make_shared<quorleutil::Listener>();
  std::shared_ptr<Detacher> reg;
  explicit ConfigEvents(Config& c) {
    // The callback holds this, so the object must stay where it was built until the destructor
    // detaches it. Declared after the harness, it goes first, while the config is still there.
    listener->ServerConfig = [this](const ServerConfigEvent& e) { events.push_back(e); };
    reg = c.Attach(listener);
  }
  ~ConfigEvents() { reg->Detach(); }
};

TEST(VoiceNegotiation, OpusAnnouncementsMakeEncodersAndPacketsNameTheCodec) {
  VoiceHarness h;
  ConfigEvents ev(*h.config);
  ASSERT_TRUE(h.addUser(1));

  // An announcement without the field is reported to listeners as opus false, and no codec or
  // encoder is set up.
  ASSERT_TRUE(h.negotiate(std::nullopt));  // no opus field
  ASSERT_EQ(ev.events.size(), 1u);
  EXPECT_EQ(ev.events[0].CodecOpus, false);
  EXPECT_EQ(ev.events[0].CodecAlpha, -2147483637);
  EXPECT_EQ(ev.events[0].CodecBeta, 0);
  EXPECT_EQ(ev.events[0].CodecPreferAlpha, true);
  EXPECT_EQ(ev.events[0].Client, h.client);
  // The event fills in the codec fields only; settings that other messages carry stay unset.
  EXPECT_FALSE(ev.events[0].MaximumBitrate || ev.events[0].WelcomeMessage || ev.events[0].AllowHTML);
  EXPECT_EQ(h.client->AudioEncoder(), nullptr);
  EXPECT_EQ(quorle::internal::state(*h.client).audioCodec, nullptr);

  ASSERT_TRUE(h.negotiate(true));
  EXPECT_EQ(ev.events.back().CodecOpus, true);
  const auto first = h.client->AudioEncoder();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(quorle::internal::state(*h.client).audioCodec, h.codec);
  auto l = h.attach();
  // One packet before the two later announcements and one after them. Both must arrive on the same
  // stream, so negotiating again does not end it.
  ASSERT_TRUE(h.voice(good(1)));

  ASSERT_TRUE(h.negotiate(false));
  EXPECT_EQ(h.client->AudioEncoder(), first) << "opus false keeps what an earlier announcement set";
  EXPECT_EQ(quorle::internal::state(*h.client).audioCodec, h.codec);

  ASSERT_TRUE(h.negotiate(true));
  // A repeated announcement makes a fresh encoder even though the codec is the same. With the
  // first one that makes 2, as opus false made none.
  EXPECT_NE(h.client->AudioEncoder(), first);
  ASSERT_TRUE(h.voice(good(1)));
  ASSERT_TRUE(l->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 2; }));
  // Kept in a local because a loop straight over l->streams()[0].packets could be left walking a
  // destroyed temporary.
  const auto streams = l->streams();
  for (const auto& p : streams[0].packets) EXPECT_EQ(p->Codec, h.codec) << "packets name the codec";
  EXPECT_EQ(h.codec->log->encodersMade.load(), 2);
  EXPECT_EQ(ev.events.size(), 4u);
}

TEST(VoiceNegotiation, AnIncompleteCodecVersionChangesNothing) {
  VoiceHarness h;
  ConfigEvents ev(*h.config);
  ASSERT_TRUE(h.negotiate(true));
  const auto enc = h.client->AudioEncoder();
  // Each round leaves out one of the three fields and sets the rest, opus included, so the error
  // can only come from the gap.
  for (int missing = 0; missing < 3; ++missing) {
    MumbleProto::CodecVersion m;
    if (missing != 0) m.set_alpha(1);
    if (missing != 1) m.set_beta(2);
    if (missing != 2) m.set_prefer_alpha(false);
    m.set_opus(true);
    auto r = h.feed(MsgCodecVersion, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == errIncompleteProtobuf);
  }
  // Every byte has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  const Bytes junk{0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(quorle::internal::Access::dispatch(*h.client, MsgCodecVersion, junk));
  // The one event is from the complete announcement at the start.
  EXPECT_EQ(ev.events.size(), 1u);
  EXPECT_EQ(h.client->AudioEncoder(), enc);
  EXPECT_EQ(h.codec->log->encodersMade.load(), 1);
}

TEST(VoiceNegotiation, OpusAnnouncedWithoutARegisteredCodec) {
  VoiceHarness h;
  ConfigEvents ev(*h.config);
  // The harness has just registered its fake codec, so it is taken out again before the
  // announcement arrives.
  RegisterAudioCodec(audioCodecIDOpus, nullptr);
  ASSERT_TRUE(h.negotiate(true));
  ASSERT_EQ(ev.events.size(), 1u);
  // The event tells what the server said, not whether this client can follow it.
  EXPECT_EQ(ev.events[0].CodecOpus, true);
  EXPECT_EQ(h.client->AudioEncoder(), nullptr);
  EXPECT_EQ(quorle::internal::state(*h.client).audioCodec, nullptr);
}

TEST(AudioListenerList, EachRegistrationGetsItsOwnQueueInAttachOrder) {
  VoiceHarness h;
  std::mutex mu;
  std::vector<std::string> order;
  auto a = h.attach(std::make_shared<RecordingListener>("A", &order, &mu));
  auto b = h.attach(std::make_shared<RecordingListener>("B", &order, &mu));
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  ASSERT_TRUE(h.addUser(2));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.voice(good(1, static_cast<uint8_t>(i))));
  ASSERT_TRUE(a->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 3; }));
  ASSERT_TRUE(b->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 3; }));
  // A listener is called once for a user's first packet, not for each packet: three packets leave
  // one line per listener, in the order they were attached.
  EXPECT_EQ(order, (std::vector<std::string>{"A 1", "B 1"}));
  const auto sa = a->streams(), sb = b->streams();
  EXPECT_NE(sa[0].queue, sb[0].queue);
  EXPECT_EQ(sa[0].user, h.client->Users.at(1));
  // Pointers are compared here: both queues hand out the same packet object, so a consumer must
  // not expect a copy of its own.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sa[0].packets[i], sb[0].packets[i]) << "one record for all";

  // Detaching the first leaves the second alone at the head; one attached
  // now comes after it.
  h.registrations[0]->Detach();
  ASSERT_TRUE(a->waitFor([](auto& s) { return s[0].ended; })) << "detach ends the registration's queues";
  auto c = h.attach(std::make_shared<RecordingListener>("C", &order, &mu));
  // User 2 is new to both listeners left, which gives "B 2" and "C 2". User 1 already has a stream
  // at B, so the packet after it adds only "C 1".
  ASSERT_TRUE(h.voice(good(2)));
  ASSERT_TRUE(h.voice(good(1)));
  EXPECT_EQ(order, (std::vector<std::string>{"A 1", "B 1", "B 2", "C 2", "C 1"}));
  // B's first stream is still user 1's: 3 packets from before the detach and 1 after it.
  ASSERT_TRUE(b->waitFor([](auto& s) { return s.size() == 2 && s[0].packets.size() == 4; }));
  EXPECT_EQ(packetsOf(*a), 3u);
  EXPECT_FALSE(b->streams()[0].ended);
}

TEST(AudioListenerList, AUserWhoLeavesHasTheirQueuesEnded) {
  VoiceHarness h;
  auto a = h.attach();
  auto b = h.attach();
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  ASSERT_TRUE(h.addUser(2));
  // The order of these two packets fixes the indexes used below: stream 0 is user 1 and stream 1
  // is user 2.
  ASSERT_TRUE(h.voice(good(1)));
  ASSERT_TRUE(h.voice(good(2)));
  ASSERT_TRUE(h.removeUser(1));
  for (auto* l : {a.get(), b.get()}) {
    ASSERT_TRUE(l->waitFor([](auto& s) { return s.size() == 2 && s[0].ended; }));
    EXPECT_FALSE(l->streams()[1].ended) << "the other user's stream goes on";
  }
  // Back again under the same session number: a new record, a new stream.
  ASSERT_TRUE(h.addUser(1));
  ASSERT_TRUE(h.voice(good(1)));
  // The ended stream is not opened again. The returning user gets the third one, at index 2,
  // beside the two from before.
  ASSERT_TRUE(a->waitFor([](auto& s) { return s.size() == 3 && s[2].packets.size() == 1 && !s[2].ended; }));
}

TEST(AudioListenerList, ThreeHundredComingsAndGoingsLeaveNoOpenQueue) {
  VoiceHarness h;
  auto l = h.attach();
  ASSERT_TRUE(h.negotiate());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(h.addUser(5));
    ASSERT_TRUE(h.voice(good(5)));
    ASSERT_TRUE(h.removeUser(5));
  }
  // The same session number comes back each time, so 300 streams show that none was reused, and
  // all ended that leaving closed each of them.
  ASSERT_TRUE(l->waitFor([](auto& s) {
    return s.size() == 300 && std::all_of(s.begin(), s.end(), [](auto& x) { return x.ended; });
  }));
}

// A consumer that stops taking costs the read task nothing: its queue keeps
// the newest packets, drops and counts the oldest, and the chat message
// behind the flood is delivered. Detach still ends the queue.
TEST(AudioListenerList, AStalledConsumerNeverHoldsTheReadTask) {
  VoiceHarness h;
  auto l = h.attach();
  // Must come before the first packet: OnAudioStream decides when a stream opens whether it gets a
  // consumer.
  l->setConsume(false);
  auto texts = std::make_shared<quorletest::EventLog>();
  auto textReg = h.config->Attach(texts);
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  std::jthread reader([&] { quorle::internal::Access::readRoutine(*h.client); });
  // Has to stay above the queue's default capacity, or nothing would be dropped and the
  // subtraction below would wrap.
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i)
    ASSERT_TRUE(h.server->WritePacket(MsgUDPTunnel, good(1, static_cast<uint8_t>(i))));
  MumbleProto::TextMessage m;
  m.set_message("behind the flood");
  const std::string bytes = m.SerializeAsString();
  ASSERT_TRUE(h.server->WritePacket(MsgTextMessage,
                                    std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  // The loop reads in order, so once the text is here all 1000 voice packets have been queued or
  // dropped. That makes the exact counts below valid without further waiting.
  ASSERT_TRUE(texts->WaitFor([](const quorletest::EventLog& l) { return !l.texts().empty(); }, 10s))
      << "the read task is held by a consumer that does not take";

  auto streams = l->streams();
  ASSERT_EQ(streams.size(), 1u);
  auto q = streams[0].queue;
  constexpr size_t kKept = AudioPacketQueue::DefaultCapacity;
  EXPECT_EQ(q->Size(), kKept);
  EXPECT_EQ(q->Dropped(), kFlood - kKept);
  // The newest, in order of arrival.
  for (size_t i = kFlood - kKept; i < kFlood; ++i) {
    // TryRecv does not wait, so a queue holding too little fails the test and does not hang it.
    auto p = q->TryRecv();
    ASSERT_TRUE(p.has_value());
    // The marker is the index cut to one byte: packet 999 carries 999 - 768 = 231.
    EXPECT_EQ((*p)->Frame, Bytes(3, static_cast<uint8_t>(i))) << i;
  }
  h.registrations[0]->Detach();
  EXPECT_TRUE(q->Closed());
  h.server->Close();
  reader.join();
  textReg->Detach();
}

TEST(AudioListenerList, AConsumerThatGaveUpDoesNotHoldUpReception) {
  VoiceHarness h;
  auto quitter = h.attach();
  quitter->setConsume(false);
  auto other = h.attach();
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  // The first packet goes in from another thread, so that a delivery waiting for the quitter would
  // not block the test itself before it can close the queue.
  std::jthread reader([&] { (void)h.voice(good(1)); });
  ASSERT_TRUE(quitter->waitFor([](auto& s) { return s.size() == 1; }));
  // The stream is a copy but shares its queue with the original, so this closes the real one.
  quitter->streams()[0].queue->Close();
  reader.join();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.voice(good(1)));  // would hang on a dead hand-over
  // The packet from the reader thread and the five after it: the closed queue cost the other
  // listener nothing.
  ASSERT_TRUE(other->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 6; }));
  // The closed queue keeps its place for this user, so later packets do not call OnAudioStream
  // again.
  EXPECT_EQ(quitter->streams().size(), 1u) << "a closed queue is not made again";
}

// Attaches a further listener from inside OnAudioStream, which runs with
// the list unlocked.
class AttachingListener final : public AudioListener {
 public:
  explicit AttachingListener(Config& c) : config_(c) {}
  void OnAudioStream(const AudioStreamEvent& e) override {
    // Nobody takes from this queue, so it is closed at once.
    e.C->Close();
    // Attaches only once, however many streams open.
    if (!added) added = config_.AttachAudio(late);
  }
  std::shared_ptr<RecordingListener> late = std::make_shared<RecordingListener>();
  std::shared_ptr<Detacher> added;

 private:
  Config& config_;
};

TEST(AudioListenerList, AListenerMayAttachFromOnAudioStream) {
  VoiceHarness h;
  auto first = std::make_shared<AttachingListener>(*h.config);
  auto reg = h.config->AttachAudio(first);
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(1));
  ASSERT_TRUE(h.voice(good(1)));
  ASSERT_TRUE(first->added);
  // The walk moves on to the one attached during it.
  ASSERT_TRUE(first->late->waitFor([](auto& s) { return s.size() == 1 && s[0].packets.size() == 1; }));
  // The harness does not know these two registrations, so the test detaches them itself and drops
  // the packets the late listener recorded, which refer to the client.
  first->added->Detach();
  reg->Detach();
  first->late->shutdown();
}

// Keeps its own registration, as an audio stream does.
class SelfHolding final : public AudioListener {
 public:
  void OnAudioStream(const AudioStreamEvent& e) override { e.C->Close(); }
  // This closes a circle: the listener holds its registration while the registration holds the
  // listener. Neither would be freed unless Detach lets go of the listener.
  std::shared_ptr<Detacher> reg;
};

TEST(AudioListenerList, ADetachedListenerIsLetGo) {
  VoiceHarness h;
  std::weak_ptr<SelfHolding> gone;
  {
    auto l = std::make_shared<SelfHolding>();
    l->reg = h.config->AttachAudio(l);
    gone = l;
    ASSERT_TRUE(h.negotiate());
    ASSERT_TRUE(h.addUser(1));
    // A packet is delivered first, so the check also covers a listener that has had a stream
    // opened, not just one that was attached.
    ASSERT_TRUE(h.voice(good(1)));
    l->reg->Detach();
  }
  // The block has dropped the last reference of the test, so one still held by the config or the
  // session would show here.
  EXPECT_TRUE(gone.expired()) << "the registration must not keep its listener once detached";
}

class CountingWaker final : public AudioQueueWaker {
 public:
  void Wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

// The number is stored as the samples and serves only as a label; no codec or frame is set.
std::shared_ptr<const AudioPacket> numbered(int16_t n) {
  auto p = std::make_shared<AudioPacket>();
  p->AudioBuffer = AudioBuffer(2, n);
  return p;
}

// Round the ring more than once: the oldest go, the rest come out in order,
// the waker hears of a queue turning non-empty and of its end only, and
// what is left after Close is still taken before the end.
TEST(AudioPacketQueue, KeepsTheNewestInOrderAndEndsAfterWhatItHolds) {
  AudioPacketQueue q(3);
  auto waker = std::make_shared<CountingWaker>();
  q.SetWaker(waker);
  auto take = [&] {
    auto p = q.TryRecv();
    // -1 stands for an empty queue; no packet in the test carries it.
    return p ? (*p)->AudioBuffer[0] : int16_t{-1};
  };
  // Five packets into room for three: 1 and 2 are pushed out, and 3, 4 and 5 stay.
  for (int16_t i = 1; i <= 5; ++i) ASSERT_TRUE(q.Send(numbered(i)));
  EXPECT_EQ(waker->wakes.load(), 1) << "only the first packet into an empty queue wakes";
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(take(), 3);
  ASSERT_TRUE(q.Send(numbered(6)));
  // After 3 was taken the queue held 4 and 5. Packet 6 fills it and 7 pushes out 4, so the third
  // drop is 4 and the next one taken is 5.
  ASSERT_TRUE(q.Send(numbered(7)));
  EXPECT_EQ(q.Dropped(), 3u);
  EXPECT_EQ(take(), 5);
  EXPECT_EQ(take(), 6);
  EXPECT_EQ(take(), 7);
  // Starts as true, so that the false below proves TryRecv wrote it: empty but still open is not
  // the end.
  bool ended = true;
  EXPECT_FALSE(q.TryRecv(&ended).has_value());
  EXPECT_FALSE(ended);

  // The queue had been emptied, so this packet wakes the consumer a second time.
  ASSERT_TRUE(q.Send(numbered(8)));
  EXPECT_EQ(waker->wakes.load(), 2);
  q.Close();
  EXPECT_EQ(waker->wakes.load(), 3) << "the end wakes too";
  EXPECT_FALSE(q.Send(numbered(9)));
  auto last = q.TryRecv(&ended);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->AudioBuffer[0], 8);
  // The end is not reported together with the last packet, only by the call after it.
  EXPECT_FALSE(ended);
  // On a closed and emptied queue Recv returns at once; on an open one this call would wait.
  EXPECT_FALSE(q.Recv().has_value());
  EXPECT_FALSE(q.TryRecv(&ended).has_value());
  EXPECT_TRUE(ended);
}

// A consumer waiting in Recv is woken by a packet and by the end.
TEST(AudioPacketQueue, RecvWaitsForAPacketOrTheEnd) {
  AudioPacketQueue q;
  // Declared after the queue, so its destructor joins the thread while the queue still exists.
  std::jthread consumer([&] {
    auto p = q.Recv();
    EXPECT_TRUE(p.has_value() && (*p)->AudioBuffer[0] == 4);
    EXPECT_FALSE(q.Recv().has_value());
  });
  // The pauses give the consumer time to be waiting already. The result does not hang on them: a
  // packet or an end that comes first is still found by Recv.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.Send(numbered(4)));
  std::this_thread::sleep_for(20ms);
  // Without the close the second Recv would not return, and the join at the end of the test would
  // hang.
  q.Close();
}

}  // namespace
}  // namespace quorle
