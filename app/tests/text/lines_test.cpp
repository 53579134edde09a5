// The transport line of the profiling page.
#include "tolvan/text/lines.h"

#include <gtest/gtest.h>

namespace tolvan {
namespace {

TEST(VoiceTransportLine, Table) {
  struct Case {
    quorle::VoiceTransport transport;
    float ping;
    uint32_t good, lost;
    const char* want;
  };
  const Case cases[] = {
      {quorle::VoiceTransport::Tunnel, 3.5F, 100, 5, "voice: TLS tunnel"},
      {quorle::VoiceTransport::Datagram, 0.25F, 0, 0, "voice: UDP, ping 0.2 ms, 0.0% lost"},
      {quorle::VoiceTransport::Datagram, 12.04F, 95, 5, "voice: UDP, ping 12.0 ms, 5.0% lost"},
      {quorle::VoiceTransport::Datagram, 1, 0, 7, "voice: UDP, ping 1.0 ms, 100.0% lost"},
  };
  for (const auto& c : cases) {
    quorle::DatagramFigures f;
    f.Transport = c.transport;
    f.PingAverage = c.ping;
    f.Server.Good = c.good;
    f.Server.Lost = c.lost;
    EXPECT_EQ(VoiceTransportLine(f), c.want);
  }
}

}  // namespace
}  // namespace tolvan
