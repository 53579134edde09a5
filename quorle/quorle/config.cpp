#include "quorle/config.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "Mumble.pb.h"

namespace quorle {

namespace {
std::atomic<uint64_t> protobufLogs{0};
}  // namespace

uint64_t ProtobufLogCount() { return protobufLogs.load(); }

std::shared_ptr<Config> NewConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Standard error is the user's terminal while the screen is up; what
    // protobuf would write there (invalid UTF-8 in a server's string, for
    // one) is only counted.
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) { protobufLogs.fetch_add(1); });
    // The schema's descriptors are built now, not by the first frame the
    // read task bounds.
    (void)MumbleProto::Version::descriptor();
  });
  return std::make_shared<Config>();
}

}  // namespace quorle
