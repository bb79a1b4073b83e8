// A 256 MiB download from velmora-host "nodeb" over a local devnet
// (app/window/xvfb/files_window_test_util.h), two ways in the same run: ours
// through the remote-files window (the page in a child window, the window
// RPC to the main window, its engine), the reference the same sftpDownload
// called on the main window's channel. Rounds alternate which goes first;
// each figure is the median. Last line ratio=<window throughput / direct
// throughput> (goal at least 0.95). Needs root; runs offscreen.
//
//   files_window_transfer [--rounds N]

#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/xvfb/files_window_test_util.h"
#include "build_paths.h"

namespace {

using namespace velmora;
using namespace velmora::filestest;

constexpr auto kTransferWait = std::chrono::seconds(300);

int Fail(const std::string& what) {
  std::printf("files_window_transfer: %s\nratio=nan\n", what.c_str());
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds until the file is whole at `local`; none on failure.
std::optional<double> ThroughTheWindow(Nodes& n, const bridge::SftpEntry& entry, const std::string& local) {
  const auto start = std::chrono::steady_clock::now();
  n.dialogs.next = local;
  n.page->download(entry);
  if (!WaitUntil([&] { return !n.page->transfers().empty(); }, std::chrono::seconds(30))) return std::nullopt;
  if (!WaitUntil([&] { return n.page->transfers().empty(); }, kTransferWait)) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  if (fs::file_size(local, ec) != static_cast<uintmax_t>(entry.size)) {
    const std::string why = n.messages->all().empty() ? "no record" : n.messages->all().back().error;
    std::printf("the window's download: %ju of %jd bytes (%s)\n", static_cast<uintmax_t>(fs::file_size(local, ec)),
                static_cast<intmax_t>(entry.size), why.c_str());
    return std::nullopt;
  }
  return seconds;
}

// The same call on the main window's channel, with a progress listener as
// the window's RPC installs one.
std::optional<double> Direct(Nodes& n, const std::string& host, const std::string& remote, const std::string& local,
                             const std::string& id) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::make_shared<std::optional<halvern::Result<bridge::SftpTransferResult>>>();
  bridge::Halvern::instance(0).sftpDownload(
      host, remote, local, id, 0, std::chrono::seconds(60), [](const bridge::SftpTransferProgress&) {}, &n.alive,
      [result](halvern::Result<bridge::SftpTransferResult> r) { *result = r; });
  if (!WaitUntil([&] { return result->has_value(); }, kTransferWait)) return std::nullopt;
  if (!(*result)->ok() || !(**result)->ok) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) return Fail("needs root (network namespaces, a tmpfs mount)");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  auto n = std::make_unique<Nodes>();
  if (std::string e = n->Start({DEVNET_CONTROL_PROGRAM, DEVNET_ZUZU_PROGRAM, DEVNET_SVC_PROGRAM, VELMORA_HOST_PROGRAM});
      !e.empty()) {
    return Fail(e);
  }
  const std::optional<bridge::SftpEntry> entry = n->Entry("b-big.bin");
  const std::optional<bridge::PeerInfo> nodeb = n->Nodeb();
  if (!entry || !nodeb) return Fail("no b-big.bin or no nodeb");
  const std::string host = !nodeb->fqdn.empty() ? nodeb->fqdn : nodeb->ipv4;
  const std::string remote = n->share + "/b-big.bin";
  const std::string local = n->dir + "/bench.bin";
  std::vector<double> window, direct;
  // Which goes first alternates, so neither always meets a warmer path.
  for (int r = 0; r < rounds; ++r) {
    std::optional<double> w, d;
    for (int turn = 0; turn < 2; ++turn) {
      std::error_code ec;
      fs::remove(local, ec);
      if ((turn == 0) == (r % 2 == 0)) {
        w = ThroughTheWindow(*n, *entry, local);
        if (!w) return Fail("the window's download failed in round " + std::to_string(r));
      } else {
        d = Direct(*n, host, remote, local, "bench-" + std::to_string(r));
        if (!d) return Fail("the direct download failed in round " + std::to_string(r));
      }
    }
    window.push_back(*w);
    direct.push_back(*d);
    std::printf("round %d: window %.3f s, direct %.3f s\n", r, *w, *d);
  }
  const double mib = static_cast<double>(kBigSize) / (1 << 20);
  const double w = Median(window), d = Median(direct);
  std::printf(
      "window %.1f MiB/s, direct %.1f MiB/s (medians of %d rounds of "
      "%.0f MiB)\n",
      mib / w, mib / d, rounds, mib);
  n.reset();
  std::printf("ratio=%.3f\n", d / w);
  return 0;
}
