// A client that stops sending loses its connection within the timeout for
// what it owes (a head, the next request, the rest of a body); a handler that
// takes long, or a body that keeps coming, is not cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/httpserve/httpserve.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"

namespace halvern::httpserve {
namespace {

constexpr Duration kShort = 300 * kMillisecond;

void DeadlineHandler(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.path == "/slow") std::this_thread::sleep_for(3 * kShort);
  if (r.path == "/body") {
    std::string got(1 << 16, '\0');
    size_t total = 0;
    for (;;) {
      Result<size_t> n = r.body->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      if (!n.ok()) {
        if (!Is(n.error(), netio::ErrEOF())) total = 0;
        break;
      }
      total += *n;
    }
    w.Header().Set("X-Body", std::to_string(total));
  }
  w.WriteHeader(200);
  (void)w.Write("ok");
}

struct DeadlineCase {
  const char* name;
  std::string first;  // sent at once
  std::vector<std::string> paced;  // then one piece per kShort / 2
  bool want_answer;  // an answer arrives before the close
  std::string want_in_answer;
};

TEST(ServerDeadlineTest, ClientsThatStopSendingAreClosedInTime) {
  std::shared_ptr<memnet::Listener> ln = memnet::Listen("deadline.sock:80");
  Server server(ln, DeadlineHandler, {.header_timeout = kShort, .idle_timeout = kShort, .body_read_timeout = kShort});
  const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n";
  const DeadlineCase cases[] = {
      {"sends nothing", "", {}, false, ""},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x\r\n", {}, false, ""},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, true, "200 OK"},
      {"body stops arriving", post + "ab", {}, true, "X-Body: 0"},
      {"slow handler", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", {}, true, "200 OK"},
      {"steady body longer than the timeout", post, {"a", "b", "c", "d", "e", "f"}, true, "X-Body: 6"},
  };
  for (const DeadlineCase& c : cases) {
    Result<std::shared_ptr<netio::Conn>> conn = ln->Dial(Background(), "tcp", ln->LocalAddr().name);
    ASSERT_TRUE(conn.ok());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.first.empty() || (*conn)->Write(c.first).ok());
    for (const std::string& piece : c.paced) {
      std::this_thread::sleep_for(kShort / 2);
      ASSERT_TRUE((*conn)->Write(piece).ok()) << c.name;
    }
    const std::string got = RawClient(*conn).ReadToEOF();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: closed after %lld ms\n", c.name, static_cast<long long>(took.count()));
    EXPECT_EQ(!got.empty(), c.want_answer) << c.name << ": " << got;
    if (c.want_answer) {
      EXPECT_NE(got.find(c.want_in_answer), std::string::npos) << c.name << ": " << got;
    }
    // What the case itself takes (pacing, a slow handler) plus a timeout,
    // three times over for a busy machine.
    EXPECT_LT(took, 3 * (static_cast<int64_t>(c.paced.size()) * kShort / 2 + 4 * kShort)) << c.name;
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace halvern::httpserve
