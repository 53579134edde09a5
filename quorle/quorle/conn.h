#pragma once
// The framed control connection: 6-byte header (type, length; big-endian)
// and a payload, over one TLS stream.

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quorle/error.h"

namespace quorle {

// A byte stream with deadlines: the TLS connection, or a test double.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; 0 bytes never succeeds (end of stream is an error).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf.
  virtual Status Write(std::span<const uint8_t> buf) = 0;
  // Makes a pending and every later Read/Write fail. Safe from any thread.
  virtual void Close() = 0;
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  // The same for writes; a stream whose writes never wait may ignore it.
  virtual void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point>) {}
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

// Type numbers of the control messages.
enum MessageType : uint16_t {
  MsgVersion = 0,
  MsgUDPTunnel,
  MsgAuthenticate,
  MsgPing,
  MsgReject,
  MsgServerSync,
  MsgChannelRemove,
  MsgChannelState,
  MsgUserRemove,
  MsgUserState,
  MsgBanList,
  MsgTextMessage,
  MsgPermissionDenied,
  MsgACL,
  MsgQueryUsers,
  MsgCryptSetup,
  MsgContextActionModify,
  MsgContextAction,
  MsgUserList,
  MsgVoiceTarget,
  MsgPermissionQuery,
  MsgCodecVersion,
  MsgUserStats,
  MsgRequestBlob,
  MsgServerConfig,
  MsgSuggestConfig,
};
inline constexpr int kMessageTypes = 26;

// The type number of a schema message, or nullopt (UDPTunnel included: its
// frames carry raw voice packets, never the schema record).
std::optional<uint16_t> MessageTypeOf(const google::protobuf::MessageLite& m);

class Conn {
 public:
  explicit Conn(std::unique_ptr<Stream> stream);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The write lock that WritePacket and WriteAudio hold for a whole frame:
  // whoever writes a frame in pieces through Write holds it too, so that no
  // other frame lands inside.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  Result<size_t> Read(std::span<uint8_t> b) { return stream_->Read(b); }
  Status Write(std::span<const uint8_t> b) { return stream_->Write(b); }
  // Makes every pending and later read and write fail; frames still queued
  // for the writer are dropped (Drain first to let them out).
  void Close();
  std::string LocalAddr() const { return stream_->LocalAddr(); }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
    stream_->SetReadDeadline(t);
  }

  int64_t MaximumPacketBytes = 10485760;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(20)};
  // Time allowed for writing one frame; past it the connection is closed
  // (a server that stops reading must not hold the senders). Set before
  // any writer starts.
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(20)};
  // Why a writer closed the connection (its deadline passed), if one did.
  std::optional<Error> CloseReason() const;

  // From now on WritePacket, WriteProto and WriteAudio copy their frame to
  // a queue and return at once; a writer task of the connection writes the
  // queue out in order, each batch it takes within WriteTimeout as a frame
  // was before. A caller never waits for the network, so a server that
  // stops reading cannot hold up the thread that sends (the program's
  // loop). Once, before any writer. Write (frames in pieces under Lock)
  // still writes on the caller's thread.
  void StartWriter();
  // Waits until every queued frame has been written, the connection has
  // failed or closed, or `limit` has passed; true if the queue was emptied.
  bool Drain(std::chrono::milliseconds limit);
  // What the queue holds at most: a frame that does not fit while others
  // wait is refused with ErrSendQueueFull (the connection then ends at the
  // write deadline of the batch being written, as it would have).
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

  struct Packet {
    uint16_t type;
    std::span<const uint8_t> data;  // valid until the next ReadPacket
  };
  // Read task only.
  Result<Packet> ReadPacket();
  Status WritePacket(uint16_t type, std::span<const uint8_t> data);
  Status WriteProto(const google::protobuf::MessageLite& m);
  // One voice packet as one type-1 frame; a position is all three or none.
  Status WriteAudio(uint8_t format, uint8_t target, int64_t sequence, bool final,
                    std::span<const uint8_t> data, std::optional<float> X = std::nullopt,
                    std::optional<float> Y = std::nullopt, std::optional<float> Z = std::nullopt);

 private:
  Status readFull(std::span<uint8_t> b);
  // Under mu_: the deadline for the frame about to be written, and what a
  // failed write of it means for the connection.
  void startFrame();
  Status endFrame(Status written);
  // The frame, header included: queued for the writer, or written here
  // under mu_ when no writer runs.
  Status writeFrame(std::span<const uint8_t> header, std::span<const uint8_t> body);
  void writerRoutine(const std::stop_token& st);

  std::mutex mu_;
  mutable std::mutex reasonMu_;
  std::optional<Error> closeReason_;
  std::unique_ptr<Stream> stream_;
  // Grows to exactly the largest frame seen and never shrinks.
  std::unique_ptr<uint8_t[]> buffer;
  size_t bufferSize = 0;

  // The writer's queue. qMu_ guards pending_, busy_, closed_ and
  // writeError_; it is never held while writing (mu_ is).
  std::mutex qMu_;
  std::condition_variable_any qCv_;
  std::vector<uint8_t> pending_;  // whole frames, in order
  bool busy_ = false;             // the writer is writing a batch
  bool closed_ = false;
  std::optional<Error> writeError_;  // the writer's failure; later frames get it
  std::jthread writer_;              // last: stopped and joined first
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream);

}  // namespace quorle
