// The profiling listener: its pages answer on the loopback interface, and a
// port already taken gives one dated line and no listener.
#include "tolvan/io/profile.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "tolvan/io/notify.h"

namespace tolvan {
namespace {

TEST(Profile, PagesAnswerOnLoopback) {
  std::ostringstream log;
  auto p = Profiler::Start(0, log);
  ASSERT_NE(p, nullptr) << log.str();
  EXPECT_EQ(log.str(), "");
  NotifyRunner notifier("");
  ProfileWatch(&notifier, nullptr);
  httplib::Client c("127.0.0.1", p->Port());
  c.set_read_timeout(30, 0);

  struct Case {
    std::string path;
    std::vector<std::string> contains;
  } cases[] = {
      {"/", {"/debug/pprof/profile", "/debug/pprof/heap", "/debug/pprof/process"}},
      {"/debug/pprof/", {"/debug/pprof/profile"}},
      {"/debug/pprof/heap", {"heap in use bytes: ", "mapped bytes: "}},
      {"/debug/pprof/process",
       {"threads: ", "resident: ", "open descriptors: ", "client: none\n", "voice: none\n",
        "notifications dropped: 0\n"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto r = c.Get(cs.path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    for (const auto& s : cs.contains) EXPECT_NE(r->body.find(s), std::string::npos) << r->body;
  }
  // The figures are the process's own: more than one thread (the listener
  // runs on one of its own), a resident size in kB.
  auto fig = c.Get("/debug/pprof/process");
  ASSERT_TRUE(fig);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fig->body, m, std::regex(R"(threads: (\d+)\n)"))) << fig->body;
  EXPECT_GE(std::stoi(m[1]), 2);
  EXPECT_TRUE(std::regex_search(fig->body, std::regex(R"(resident: \d+ kB\n)"))) << fig->body;

  // A CPU profile in the profiler's format: a header of five words, the
  // second the header's length (3) after the first (0).
  auto prof = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(prof) << httplib::to_string(prof.error());
  EXPECT_EQ(prof->status, 200);
  ASSERT_GE(prof->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, prof->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u) << "the sampling period";
  auto bad = c.Get("/debug/pprof/profile?seconds=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  ProfileWatch(nullptr, nullptr);
}

TEST(Profile, PortTakenGivesOneDatedLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  std::ostringstream log;
  EXPECT_EQ(Profiler::Start(port, log), nullptr);
  ::close(fd);
  const std::string expected =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:)" + std::to_string(port) + R"(: .+\n)";
  const std::string line = log.str();
  EXPECT_TRUE(std::regex_match(line, std::regex(expected))) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
}  // namespace tolvan
