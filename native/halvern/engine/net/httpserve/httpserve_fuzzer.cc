// Feeds arbitrary bytes to the HTTP server as one in-memory connection that
// the client then half-closes. Nothing may crash, and the answer must be a
// run of well-formed responses: 100 or 200 from the handler (which reads the
// body and writes nothing), and at most one 400 or 431 for a malformed or
// oversized head, as the last thing the server says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/httpserve/httpserve.h"
#include "net/memnet/listener.h"
#include "runtime/task.h"

namespace halvern::httpserve {
namespace {

constexpr char kFuzzAddr[] = "fuzz.sock:80";

void Require(bool ok, const char* what, std::string_view out) {
  if (ok) return;
  std::fprintf(stderr, "%s; the server answered:\n%.*s\n", what, static_cast<int>(out.size()), out.data());
  abort();
}

memnet::Listener& FuzzListener() {
  static memnet::Listener* ln = [] {
    auto l = memnet::Listen(kFuzzAddr);
    new Server(l, [](httpapi::ResponseWriter&, const httpapi::Request& r) {
      uint8_t buf[512];
      while (r.body->Read(buf).ok()) {
      }
    });
    return l.get();
  }();
  return *ln;
}

void CheckAnswer(std::string_view out) {
  std::string_view rest = out;
  bool refused = false;
  while (!rest.empty()) {
    Require(!refused, "the server spoke after refusing a head", out);
    Require(rest.starts_with("HTTP/1.1 ") && rest.size() >= 12, "no status line", out);
    const std::string_view code = rest.substr(9, 3);
    Require(code == "100" || code == "200" || code == "400" || code == "431", "unexpected status", out);
    refused = code == "400" || code == "431";
    const size_t end = rest.find("\r\n\r\n");
    Require(end != std::string_view::npos, "a head without its end", out);
    const std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);
    size_t length = 0;
    if (const size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      length = std::strtoul(std::string(head.substr(cl + 18, 12)).c_str(), nullptr, 10);
    }
    Require(length <= rest.size(), "a body cut short", out);
    rest.remove_prefix(length);
  }
}

}  // namespace
}  // namespace halvern::httpserve

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::httpserve;
  Result<std::shared_ptr<netio::Conn>> c = FuzzListener().Dial(Background(), "tcp", kFuzzAddr);
  if (!c.ok()) abort();
  const std::span<const uint8_t> input(data, size);
  // The server may refuse a head and close before it has read everything.
  Task send = Go("fuzz-send", [&] {
    if ((*c)->Write(input).ok()) (void)(*c)->CloseWrite();
  });
  std::string out;
  uint8_t buf[4096];
  for (Result<size_t> n; (n = (*c)->Read(buf)).ok();) out.append(reinterpret_cast<char*>(buf), *n);
  (void)(*c)->Close();
  send.Join();
  CheckAnswer(out);
  return 0;
}
