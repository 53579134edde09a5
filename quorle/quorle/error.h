#pragma once
// Error values of the protocol library. Fixed errors are sentinels: each is one
// object with a fixed text, and an Error made from it compares equal to that
// object and to no other, whatever its text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorle {

struct Sentinel {
  std::string_view text;
};

class RejectError;
struct CertificateError;

class Error {
 public:
  Error(const Sentinel& s) : sentinel_(&s) {}  // NOLINT: implicit by design
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  Error(const RejectError& r);  // NOLINT: a rejection is an error
  // A refused server certificate, with what the server presented.
  Error(std::string text, const CertificateError& c);

  // The text as it is; a rejection's reason is the server's, byte for byte.
  std::string Message() const;
  // The text safe to print on a terminal (see SafeText).
  std::string Printable() const;
  bool Is(const Sentinel& s) const { return sentinel_ == &s; }
  // The rejection carried by this error, or nullptr.
  const RejectError* AsReject() const { return reject_.get(); }
  // The refused certificate carried by this error, or nullptr.
  const CertificateError* AsCertificate() const { return cert_.get(); }

  friend bool operator==(const Error& e, const Sentinel& s) { return e.Is(s); }

 private:
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const RejectError> reject_;
  std::shared_ptr<const CertificateError> cert_;
};

// Text from outside made safe to print: control characters (C0, DEL, C1)
// become visible (U+2400.. pictures for C0 and DEL, "\xNN" for C1), and
// bytes that are not UTF-8 become U+FFFD.
std::string SafeText(std::string_view text);

// A value or an error. [[nodiscard]], so that a dropped error is a compile
// error; where one does not matter, `(void)` it with a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline constexpr Sentinel errUnimplementedHandler{"quorle: the handler has not been implemented"};
inline constexpr Sentinel errIncompleteProtobuf{"quorle: protobuf message is missing a required field"};
inline constexpr Sentinel errInvalidProtobuf{"quorle: protobuf message has an invalid field"};
inline constexpr Sentinel errUnsupportedAudio{"quorle: unsupported audio codec"};
inline constexpr Sentinel errNoCodec{"quorle: no audio codec"};

inline constexpr Sentinel ErrPacketTooLarge{"quorle: packet larger than maximum allowed size"};
inline constexpr Sentinel ErrUnknownMessageType{"quorle: unknown message type"};
inline constexpr Sentinel ErrSyncTimeout{"quorle: synchronization timeout"};
inline constexpr Sentinel ErrAlreadyDisconnected{"quorle: client is already disconnected"};
inline constexpr Sentinel ErrClosedBeforeSync{"quorle: connection closed before synchronization"};
inline constexpr Sentinel ErrDialCancelled{"quorle: dial cancelled"};
inline constexpr Sentinel ErrVarintRange{"quorle: varint out of range"};
// Client::Close where waiting for the read task could never end.
inline constexpr Sentinel ErrCloseOnReadTask{"quorle: Close called from the read task"};
inline constexpr Sentinel ErrCloseInsideDo{"quorle: Close called inside Do"};
// Protobuf reports no detail on a failed parse; this is what a handler returns.
inline constexpr Sentinel ErrDecode{"quorle: protobuf message could not be decoded"};
// Errors of the stream below the frames.
inline constexpr Sentinel ErrEndOfStream{"quorle: unexpected end of stream"};
inline constexpr Sentinel ErrDeadline{"quorle: i/o timeout"};
inline constexpr Sentinel ErrWriteDeadline{"quorle: write timeout: the server stopped reading"};
inline constexpr Sentinel ErrSendQueueFull{"quorle: the server is not reading: message not sent"};
inline constexpr Sentinel ErrConnClosed{"quorle: use of closed network connection"};

}  // namespace quorle
