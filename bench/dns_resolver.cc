// dnsperf against the in-network resolver answering 1000 mesh names from its
// host table through the loopback listener, and against dnsmasq answering
// the same names from a hosts file; same query file, same arguments, same
// run. Prints both rates and losses; last line ratio=<ours/dnsmasq>.
//
//   dns_resolver [--seconds N] [--readers N]

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>

#include "base/sprintf.h"
#include "net/dns/dnstest/listener.h"
#include "net/dns/manager.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "util/cli/cli.h"

namespace {

using namespace halvern;

// The query file, the hosts file and the resolver's host table are each filled by looping i from 0
// to this count, so all three hold the same names.
constexpr int kNames = 1000;

// Ends the output with a ratio line even on failure, so whoever takes the last line finds nan
// instead of a stale or partial figure. Returns 1 for main to pass on as the exit status.
int Fail(const std::string& what) {
  std::cout << "dns_resolver: " << what << "\nratio=nan" << std::endl;
  return 1;
}

std::string hostName(int i) { return Sprintf("host%d.corv.net.", i); }
std::string hostAddr(int i) { return Sprintf("100.64.%d.%d", i / 250, i % 250 + 1); }

struct Rate {
  double qps = 0;
  std::string lost;
};

// One dnsperf run; its "Queries per second" and "Queries lost" lines.
halvern::Result<Rate> dnsperf(uint16_t port, const std::string& queries, int seconds) {
  std::string out;
  // Both servers get the same load: 8 clients on 4 threads with at most 1000 queries outstanding.
  // Only the port and the run length vary between calls.
  Error err = nstest::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-c", "8", "-T",
                           "4", "-q", "1000", "-l", std::to_string(seconds)},
                          &out);
  if (err) return Error::New(err.Message() + "\n" + out);
  // The matches point into out rather than copying it, so out must stay unchanged until the return
  // statement has built its Rate.
  std::smatch qps, lost;
  // The loss is kept as text, two tokens such as "0 (0.00%)", because it is only printed. The rate
  // must parse as a number.
  if (!std::regex_search(out, qps, std::regex(R"(Queries per second:\s+([0-9.]+))")) ||
      !std::regex_search(out, lost, std::regex(R"(Queries lost:\s+(\S+ \S+))"))) {
    return Error::New("unexpected dnsperf output:\n" + out);
  }
  return Rate{std::stod(qps[1]), lost[1]};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, readers = 4;
  cli::Parser p("dns_resolver", "dnsperf against the in-network resolver and against dnsmasq.");
  p.Int("--seconds", "N", "each dnsperf run's length", &seconds, 1);
  p.Int("--readers", "N", "the resolver's loopback listener's reader tasks", &readers, 1);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  for (const char* tool : {"/usr/bin/dnsperf", "/usr/sbin/dnsmasq"}) {
    if (!std::filesystem::exists(tool)) return Fail(std::string("cannot run: ") + tool + " is missing (scripts/setup)");
  }
  const auto dir = std::filesystem::temp_directory_path() / ("dns_resolver." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string queries = (dir / "queries").string(), hostsFile = (dir / "hosts").string();
  {
    // The enclosing block closes both streams, which flushes them before dnsmasq and dnsperf open
    // the files.
    std::ofstream q(queries), h(hostsFile);
    for (int i = 0; i < kNames; i++) {
      q << hostName(i) << " A\n";
      h << hostAddr(i) << " " << dnsname::FQDN(hostName(i)).WithoutTrailingDot() << "\n";
    }
  }

  // Ours: the manager with the names as hosts of a local domain.
  auto bus = eventbus::Bus::New();
  health::Tracker tracker = health::NewTracker(bus);
  auto dialer = std::make_shared<resolver::Dialer>(
      resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
  auto m = dns::Manager::New(logger::Discard, std::make_shared<dns::noopManager>(), tracker, dialer, nullptr, nullptr,
                             bus, "");
  dns::Config cfg;
  // The subscript alone inserts the domain, with a default value that names no upstream.
  cfg.Routes.emplace()[dnsname::FQDN("corv.net.")];
  auto& hosts = cfg.Hosts.emplace();
  for (int i = 0; i < kNames; i++) hosts[dnsname::FQDN(hostName(i))].emplace().push_back(netip::MustParseAddr(hostAddr(i)));
  if (Error err = m->Set(cfg)) return Fail("Set: " + err.Message());
  auto listener = dnstest::LoopbackListener::Start(m, readers);
  if (!listener.ok()) return Fail("listener: " + listener.error().Message());

  // Reference: dnsmasq from a hosts file, nothing else.
  const uint16_t refPort = nstest::FreeLoopbackPort();
  auto dnsmasq = nstest::Process::Start({"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                         "--addn-hosts=" + hostsFile, "--port=" + std::to_string(refPort),
                                         "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file"});
  if (!dnsmasq.ok()) return Fail("dnsmasq: " + dnsmasq.error().Message());
  // Wait until dnsmasq answers (a one-second dnsperf run doubles as warm-up).
  halvern::Result<Rate> warm = Error::New("not tried");
  // Up to 20 tries, stopping at the first run that succeeds with a rate above 0. A failed try is
  // expected while dnsmasq is still starting.
  for (int i = 0; i < 20 && (!warm.ok() || warm->qps == 0); i++) warm = dnsperf(refPort, queries, 1);
  if (!warm.ok()) return Fail("dnsmasq warm-up: " + warm.error().Message());

  // The measured runs follow one another, so the two servers do not compete for the processor
  // under load.
  halvern::Result<Rate> ours = dnsperf((*listener)->Port(), queries, seconds);
  if (!ours.ok()) return Fail("ours: " + ours.error().Message());
  halvern::Result<Rate> ref = dnsperf(refPort, queries, seconds);
  if (!ref.ok()) return Fail("dnsmasq: " + ref.error().Message());

  std::cout << Sprintf("ours (%d readers)  %.0f queries/s, lost %s\n", readers, ours->qps, ours->lost);
  std::cout << Sprintf("dnsmasq            %.0f queries/s, lost %s\n", ref->qps, ref->lost);
  // Teardown runs against the order of construction: the listener was started on the manager, and
  // the manager was built on the bus.
  listener->reset();
  m->Down();
  bus->Close();
  std::filesystem::remove_all(dir);
  // A reference rate of 0 prints 0.00 rather than dividing by zero. For example, 150000 against
  // 100000 queries/s prints 1.50.
  std::cout << Sprintf("ratio=%.2f", ref->qps > 0 ? ours->qps / ref->qps : 0.0) << std::endl;
  return 0;
}
