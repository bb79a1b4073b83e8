// Runs the server side of the connection protocol over the plaintext packet
// layer on a FuzzedConn: the input is whatever a client sends, framed or not,
// with session handlers running the test server's commands on what arrives.
#include <cstddef>
#include <cstdint>

#include "net/netio/fuzzed_conn_test_util.h"
#include "platform/fuzzing/max_len.h"
#include "platform/ssh/connection.h"
#include "platform/ssh/session.h"
#include "platform/ssh/sshtest/plaintext.h"
#include "platform/ssh/sshtest/test_server.h"
#include "runtime/task.h"

using namespace halvern;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Room for a window's worth of data and the messages around it.
  fuzzing::DefaultMaxLen(argc, argv, 256 * 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto recorder = std::make_shared<ssh::sshtest::Recorder>();
  auto conn = std::make_shared<netio::FuzzedConn>(std::span<const uint8_t>(data, size));
  TaskGroup sessions;
  ssh::SessionServer server(
      ssh::sshtest::TestHandler(recorder),
      [&sessions](std::string name, std::function<void()> fn) { return sessions.TryGo(std::move(name), std::move(fn)); },
      "fuzz", conn->RemoteAddr());
  ssh::Connection c(ssh::sshtest::PlaintextPackets(conn),
                    ssh::ConnectionOptions{.global_requests = {{"ping", [](ssh::ByteView p) {
                                                                  return std::optional<ssh::Bytes>(
                                                                      ssh::Bytes(p.begin(), p.end()));
                                                                }}},
                                           .open_session = [&server](const std::shared_ptr<ssh::Channel>& ch) {
                                             return server.Open(ch);
                                           }});
  (void)c.Run();
  sessions.Wait();
  return 0;
}
