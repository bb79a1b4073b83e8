// devnet-deskrelay: the local mesh's desk relay (--help lists its flags).
//
// Serves UDP on --addr:--port, then writes DIR/listen.json ({"relay":
// "host:port"}, the port chosen when --port is 0) and serves until SIGINT
// or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "atomicfile/atomicfile.h"
#include "devnet/deskrelay/server.h"
#include "net/netio/open_file_limit.h"
#include "net/netio/socket.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"
#include "util/cli/cli.h"

namespace halvern::deskrelay {

struct ListenInfo {
  std::string relay;
};
HV_WIRE_DECLARE(ListenInfo);
constexpr auto kListenInfoFields = wire::Fields(HV_WIRE_FIELD(ListenInfo, relay));
HV_WIRE_DEFINE(ListenInfo, kListenInfoFields)

namespace {

struct Flags {
  std::string state_dir;
  std::string addr = "127.0.0.1";
  int port = 3478;
};

std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("devnet-deskrelay", "The local mesh's desk relay.");
  p.String("--state-dir", "DIR", "gets listen.json, the address served", &f.state_dir).Required();
  p.String("--addr", "IP", "the address to serve on", &f.addr);
  p.Int("--port", "N", "the UDP port; 0: any free one", &f.port, 0, 65535);
  return p.Parse(argc, argv);
}

Error Run(const Flags& f) {
  HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(f.addr));
  const logger::Logf logf =
      logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::PacketConn> pc,
                      netio::ListenUDP(netip::AddrPort(a, static_cast<uint16_t>(f.port))));
  Server server({.logf = logf});
  HV_RETURN_IF_ERROR(server.Serve(pc));
  const std::string at = pc->LocalAddr().ip.String();
  HV_ASSIGN_OR_RETURN(std::string info, wire::Marshal(ListenInfo{.relay = at}));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(f.state_dir + "/listen.json", info + "\n", 0644));
  logf("devnet-deskrelay: serving udp %s", at);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Close();
  return Error();
}

}  // namespace
}  // namespace halvern::deskrelay

int main(int argc, char** argv) {
  halvern::netio::RaiseOpenFileLimit();
  halvern::deskrelay::Flags flags;
  if (std::optional<int> exit = halvern::deskrelay::ParseFlags(argc, argv, flags)) return *exit;
  if (halvern::Error err = halvern::deskrelay::Run(flags)) {
    std::fprintf(stderr, "devnet-deskrelay: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
