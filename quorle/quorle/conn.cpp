/*
 * Frames protobuf messages and raw payloads for a byte stream and reads such frames back. Outgoing
 * data passes from WriteProto through WritePacket to writeFrame, which writes on the caller's
 * thread until StartWriter has run and afterwards only appends to a queue that one task empties in
 * batches. qMu_ guards the queue and its flags, while mu_ keeps stream writes apart; endFrame
 * takes qMu_ with mu_ held, so the reverse nesting would risk a deadlock. A write that runs past
 * its deadline closes the connection for both directions.
 */
#include "quorle/conn.h"

#include <array>
#include <typeindex>
#include <unordered_map>

#include "Mumble.pb.h"

namespace quorle {

// Yields nullopt for a message class that isn't in the table, which WriteProto turns into
// ErrUnknownMessageType.
std::optional<uint16_t> MessageTypeOf(const google::protobuf::MessageLite& m) {
  // Never destroyed: a task still writing while the process exits must not
  // find it gone.
  static const auto& table = *new std::unordered_map<std::type_index, uint16_t>{
      {typeid(MumbleProto::Version), MsgVersion},
      {typeid(MumbleProto::Authenticate), MsgAuthenticate},
      {typeid(MumbleProto::Ping), MsgPing},
      {typeid(MumbleProto::Reject), MsgReject},
      {typeid(MumbleProto::ServerSync), MsgServerSync},
      {typeid(MumbleProto::ChannelRemove), MsgChannelRemove},
      {typeid(MumbleProto::ChannelState), MsgChannelState},
      {typeid(MumbleProto::UserRemove), MsgUserRemove},
      {typeid(MumbleProto::UserState), MsgUserState},
      {typeid(MumbleProto::BanList), MsgBanList},
      {typeid(MumbleProto::TextMessage), MsgTextMessage},
      {typeid(MumbleProto::PermissionDenied), MsgPermissionDenied},
      {typeid(MumbleProto::ACL), MsgACL},
      {typeid(MumbleProto::QueryUsers), MsgQueryUsers},
      {typeid(MumbleProto::CryptSetup), MsgCryptSetup},
      {typeid(MumbleProto::ContextActionModify), MsgContextActionModify},
      {typeid(MumbleProto::ContextAction), MsgContextAction},
      {typeid(MumbleProto::UserList), MsgUserList},
      {typeid(MumbleProto::VoiceTarget), MsgVoiceTarget},
      {typeid(MumbleProto::PermissionQuery), MsgPermissionQuery},
      {typeid(MumbleProto::CodecVersion), MsgCodecVersion},
      {typeid(MumbleProto::UserStats), MsgUserStats},
      {typeid(MumbleProto::RequestBlob), MsgRequestBlob},
      {typeid(MumbleProto::ServerConfig), MsgServerConfig},
      {typeid(MumbleProto::SuggestConfig), MsgSuggestConfig},
  };
  // typeid on a reference to a polymorphic class gives the dynamic type, so a Ping passed as
  // MessageLite still finds MsgPing.
  auto it = table.find(typeid(m));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

Conn::Conn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

Conn::~Conn() {
  if (!writer_.joinable()) return;
  // A writer inside a write is released by the closed stream.
  Close();
  writer_.request_stop();
  writer_.join();
}

void Conn::Close() {
  {
    std::lock_guard lk(qMu_);
    closed_ = true;
    pending_.clear();
  }
  qCv_.notify_all();
  stream_->Close();
}

// writeFrame tests writer_ without a lock, so this has to finish before other threads send.
void Conn::StartWriter() {
  writer_ = std::jthread([this](const std::stop_token& st) { writerRoutine(st); });
}

void Conn::writerRoutine(const std::stop_token& st) {
  std::vector<uint8_t> batch;
  for (;;) {
    {
      std::unique_lock lk(qMu_);
      // Reached again only after the previous batch was written, so busy_ covers the time when
      // bytes have left pending_ but are still on their way out.
      busy_ = false;
      qCv_.notify_all();  // a Drain may be waiting for this
      qCv_.wait(lk, st, [&] { return !pending_.empty() || closed_; });
      if (st.stop_requested() || closed_) return;
      // Swapped, not copied: the two buffers keep their capacity, so once
      // warm the queue allocates nothing.
      batch.swap(pending_);
      busy_ = true;
    }
    Status written;
    {
      // qMu_ is free here, so senders can go on queueing during a slow write. The whole batch
      // shares one write deadline.
      std::lock_guard lk(mu_);
      startFrame();
      written = endFrame(stream_->Write(batch));
    }
    // Empties the batch but keeps its capacity; without this the next swap would put sent bytes
    // back into the queue.
    batch.clear();
    if (!written) {
      std::lock_guard lk(qMu_);
      // What was queued behind cannot follow a failed write: frames would
      // arrive with a hole before them. The read task sees the failure.
      pending_.clear();
      writeError_ = written.error();
      busy_ = false;
      qCv_.notify_all();
      return;
    }
  }
}

// Waits until nothing is queued or being written, and wakes early on a close or a failed write.
// True means the queue is idle, not that the server received the frames.
bool Conn::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(qMu_);
  if (!writer_.joinable()) return true;
  return qCv_.wait_for(lk, limit, [&] { return (pending_.empty() && !busy_) || closed_ || writeError_; }) &&
         pending_.empty() && !busy_;
}

Status Conn::writeFrame(std::span<const uint8_t> header, std::span<const uint8_t> body) {
  if (writer_.joinable()) {
    {
      std::lock_guard lk(qMu_);
      // A queued frame reports success before it is written, so a failure shows up here, on a
      // later call.
      if (writeError_) return Fail(*writeError_);
      if (closed_) return Fail(ErrConnClosed);
      const size_t n = header.size() + body.size();
      // The limit is skipped when the queue is empty, so a single frame larger than
      // kMaxQueuedBytes can still be sent.
      if (!pending_.empty() && pending_.size() + n > kMaxQueuedBytes) return Fail(ErrSendQueueFull);
      pending_.insert(pending_.end(), header.begin(), header.end());
      pending_.insert(pending_.end(), body.begin(), body.end());
    }
    qCv_.notify_all();
    return {};
  }
  // Held across header and body, so that frames from two threads can't interleave.
  std::lock_guard lk(mu_);
  startFrame();
  // A frame built in one piece (a voice frame) goes out in one write: one
  // TLS record.
  if (header.data() + header.size() == body.data()) {
    return endFrame(stream_->Write(std::span(header.data(), header.size() + body.size())));
  }
  if (auto r = stream_->Write(header); !r) return endFrame(r);
  if (body.empty()) return {};
  return endFrame(stream_->Write(body));
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream) {
  return std::make_unique<Conn>(std::move(stream));
}

// Gathers short reads until the span is full. An empty span succeeds without touching the stream,
// which is how a frame without payload gets through.
Status Conn::readFull(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = stream_->Read(b.subspan(got));
    if (!n) return Fail(n.error());
    got += *n;
  }
  return {};
}

// The returned payload points into the connection's buffer, so it holds only until the next call.
Result<Conn::Packet> Conn::ReadPacket() {
  // One deadline for header and payload together.
  stream_->SetReadDeadline(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(Timeout));
  std::array<uint8_t, 6> header{};
  if (auto r = readFull(header); !r) return Fail(r.error());
  const uint16_t type = static_cast<uint16_t>((header[0] << 8) | header[1]);
  const uint64_t length = (uint64_t{header[2]} << 24) | (uint64_t{header[3]} << 16) |
                          (uint64_t{header[4]} << 8) | uint64_t{header[5]};
  // Checked before allocating, since the length comes from the peer. A negative maximum refuses
  // every packet; it is tested first because the cast would turn it into a huge limit.
  if (MaximumPacketBytes < 0 || length > static_cast<uint64_t>(MaximumPacketBytes)) {
    return Fail(ErrPacketTooLarge);
  }
  // The buffer only grows, and smaller packets reuse it.
  if (bufferSize < length) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(length);
    bufferSize = length;
  }
  std::span<uint8_t> payload(buffer.get(), length);
  if (auto r = readFull(payload); !r) return Fail(r.error());
  return Packet{type, payload};
}

void Conn::startFrame() {
  stream_->SetWriteDeadline(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(WriteTimeout));
}

// Passes success and other errors through unchanged; only an expired deadline closes the
// connection.
Status Conn::endFrame(Status written) {
  if (written || !(written.error() == ErrDeadline)) return written;
  // Half a frame may be out: the stream cannot be used again, and the read
  // task learns why it ends.
  {
    std::lock_guard lk(reasonMu_);
    if (!closeReason_) closeReason_ = Error(ErrWriteDeadline);
  }
  {
    std::lock_guard lk(qMu_);
    closed_ = true;
    pending_.clear();
  }
  qCv_.notify_all();
  stream_->Close();
  return Fail(ErrWriteDeadline);
}

std::optional<Error> Conn::CloseReason() const {
  std::lock_guard lk(reasonMu_);
  return closeReason_;
}

// The header is big-endian: two bytes of type, then four of length. A payload of 300 bytes gives
// 00 00 01 2C, which ReadPacket turns back into 256 + 44.
Status Conn::WritePacket(uint16_t type, std::span<const uint8_t> data) {
  const auto length = static_cast<uint32_t>(data.size());
  const std::array<uint8_t, 6> header{
      static_cast<uint8_t>(type >> 8),    static_cast<uint8_t>(type),
      static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
      static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length),
  };
  return writeFrame(header, data);
}

Status Conn::WriteProto(const google::protobuf::MessageLite& m) {
  auto type = MessageTypeOf(m);
  if (!type) return Fail(ErrUnknownMessageType);
  // A missing required field is an encoding error; nothing goes out.
  if (!m.IsInitialized()) return Fail(errIncompleteProtobuf);
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return Fail(errInvalidProtobuf);
  return WritePacket(*type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorle
