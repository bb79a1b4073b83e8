// iperf3 through a tunnel under test, and the median of repeated rounds.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "platform/nstest/nstest.h"

namespace halvern::bench {

// A figure the receiver counted ("bits_per_second", "bytes"), from
// iperf3's JSON; 0 when absent.
inline double ParseReceived(const std::string& json, const std::string& name) {
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = json.find("\"" + name + "\"", at);
  if (at == std::string::npos) return 0;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

struct IperfRun {
  double bps = 0;    // bits per second received
  double bytes = 0;  // bytes received
};

// The port of the first iperf3 server; a run of several streams uses the
// ports after it too, one server each.
inline constexpr int kIperfPort = 5201;

// One iperf3 run from `client` to the server at `server` (reverse: server to
// client): one TCP stream, or, with udp_length > 0, UDP datagrams of that
// length sent as fast as they go; `streams` clients at once (one core each:
// iperf3 sends from one thread), received figures summed. An error when an
// iperf3 fails or reports nothing received.
inline Result<IperfRun> Iperf(const nstest::Namespace& client, const std::string& server, bool reverse,
                              int seconds, int udp_length = 0, int streams = 1) {
  std::vector<std::string> args = {"iperf3", "-c", server, "-t", std::to_string(seconds), "-J"};
  if (reverse) args.push_back("-R");
  if (udp_length > 0) args.insert(args.end(), {"-u", "-l", std::to_string(udp_length), "-b", "0"});
  std::vector<std::string> outs(streams);
  std::vector<Error> errs(streams);
  std::vector<std::thread> clients;
  for (int k = 0; k < streams; k++) {
    clients.emplace_back([&, k] {
      std::vector<std::string> argv = args;
      argv.insert(argv.end(), {"-p", std::to_string(kIperfPort + k)});
      nstest::RunOptions opts;
      opts.timeout_seconds = seconds + 30;
      // A UDP stream's opening datagram can be lost in a tunnel the other
      // streams already fill: the client gives up at once, and goes again.
      const int attempts = udp_length > 0 ? 10 : 1;
      for (int attempt = 0; attempt < attempts; attempt++) {
        outs[k].clear();
        errs[k] = client.Exec(argv, &outs[k], opts);
        if (!errs[k] && outs[k].find("\"error\"") == std::string::npos) break;
      }
    });
  }
  for (auto& t : clients) t.join();
  IperfRun run;
  for (int k = 0; k < streams; k++) {
    if (errs[k]) return Errorf("%s", errs[k].Message().substr(0, 300));
    const double bps = ParseReceived(outs[k], "bits_per_second"), bytes = ParseReceived(outs[k], "bytes");
    if (!(bps > 0) || !(bytes > 0)) return Errorf("iperf3 reported no throughput: %s", outs[k].substr(0, 300));
    run.bps += bps;
    run.bytes += bytes;
  }
  return run;
}

// Short runs until one gets through: the first handshake may take a retry.
inline Error WarmUp(const nstest::Namespace& client, const std::string& server) {
  for (int t = 0; t < 10; t++) {
    if (Iperf(client, server, false, 1).ok()) return Error();
  }
  return Errorf("no traffic through the tunnel");
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace halvern::bench
