#pragma once
// The framed control connection: 6-byte header (type, length; big-endian)
// and a payload, over one TLS stream.

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
  void Close() { stream_->Close(); }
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
  Status writeHeader(uint16_t type, uint32_t length);
  Status readFull(std::span<uint8_t> b);
  // Under mu_: the deadline for the frame about to be written, and what a
  // failed write of it means for the connection.
  void startFrame();
  Status endFrame(Status written);

  std::mutex mu_;
  mutable std::mutex reasonMu_;
  std::optional<Error> closeReason_;
  std::unique_ptr<Stream> stream_;
  // Grows to exactly the largest frame seen and never shrinks.
  std::unique_ptr<uint8_t[]> buffer;
  size_t bufferSize = 0;
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream);

}  // namespace quorle
