// Two velmora-host nodes on a local devnet, each in its own namespace with
// a native TUN device. B serves its remote files writable ("sftp on rw")
// and runs Debian's sshd on port 22 of its namespace. A moves a file in
// /dev/shm down and up: ours with "sftp get" and "sftp put" (pooled session
// of A's bridge to B's remote files server), the reference with OpenSSH's
// sftp to B's sshd through A's port forward to B's port 22, both with
// chacha20-poly1305@openssh.com. Each figure is the median of the rounds;
// the reference's includes its handshake (some milliseconds against
// seconds of transfer). Last line ratio=<the lower of ours/reference for
// download and upload> (goal at least 0.7). Needs root.
//
//   sftp_mesh_throughput [--rounds N] [--mib N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "devnettest/devnet.h"
#include "host_pair.h"
#include "platform/nstest/nstest.h"
#include "util/cli/cli.h"
#include "build_paths.h"

namespace {

using namespace halvern;
namespace fs = std::filesystem;

constexpr auto kTransferWait = std::chrono::seconds(300);
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

int Fail(const std::string& what) {
  std::cout << "sftp_mesh_throughput: " << what << "\nratio=nan" << std::endl;
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds that f takes, or an error.
template <typename F>
Result<double> Timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  if (Error err = f()) return err;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int64_t mib = 256;
  cli::Parser p("sftp_mesh_throughput", "Remote files between two nodes against OpenSSH through a port forward.");
  p.Int("--rounds", "N", "rounds of each transfer; the median counts", &rounds, 1);
  p.Int("--mib", "N", "the file's size in MiB", &mib, 1, int64_t{1} << 20);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  if (std::string why = nstest::Unavailable({"ip", "sshd", "sftp", "ssh-keygen"}); !why.empty()) {
    return Fail("cannot run: " + why);
  }
  const int64_t total = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("sftp_mesh_throughput." + std::to_string(::getpid()));
  const fs::path shm = fs::path("/dev/shm") / ("sftp_mesh_throughput." + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::create_directories(shm);
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      fs::remove_all(a);
      fs::remove_all(b);
    }
  } cleanup{dir, shm};

  bench::HostPair pair({.dir = dir,
                         .tag = "sm",
                         .subnet = "10.68.0",
                         .host_program = VELMORA_HOST_PROGRAM,
                         .control_program = DEVNET_CONTROL_PROGRAM,
                         .zuzu_program = DEVNET_ZUZU_PROGRAM});
  if (Error err = pair.Start()) return Fail(err.Message());
  bench::HostNode& a = pair.a();
  bench::HostNode& b = pair.b();
  const std::string ipB = b.Last("ipv4");

  std::optional<nlohmann::json> on = b.Ask("sftp on rw " + shm.string() + "\n", "running");
  if (!on || !on->value("running", false)) return Fail("remote files did not start:\n" + b.Out());

  // The reference's server: Debian's sshd in B's namespace on port 22.
  const std::string ref = (dir / "ref").string();
  fs::create_directories(ref);
  for (const char* key : {"host_key", "user_key"}) {
    if (Error err = nstest::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ref + "/" + key})) {
      return Fail(err.Message());
    }
  }
  fs::copy_file(ref + "/user_key.pub", ref + "/authorized_keys");
  std::ofstream(ref + "/sshd_config") << Sprintf(
      "Port 22\nHostKey %s/host_key\nAuthorizedKeysFile %s/authorized_keys\nPidFile none\nStrictModes no\n"
      "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n",
      ref, ref);
  std::ofstream(ref + "/ssh_config") << Sprintf(
      "Host *\n  IdentityFile %s/user_key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
      "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n",
      ref);
  auto sshd = nstest::Process::Start(b.ns->ExecArgv({"/usr/sbin/sshd", "-D", "-e", "-f", ref + "/sshd_config"}),
                                     {.stdout_path = ref + "/sshd.log"});
  if (!sshd.ok()) return Fail("sshd: " + sshd.error().Message());

  std::optional<nlohmann::json> fwd = a.Ask("forward " + ipB + " 22\n", "localPort");
  if (!fwd || !fwd->value("ok", false)) return Fail("forward failed:\n" + a.Out());
  const std::string fwd_port = std::to_string(fwd->value("localPort", 0));

  const std::string blob = (shm / "blob").string();
  if (Error err = nstest::Run({"/usr/bin/head", "-c", std::to_string(total), "/dev/urandom"}, nullptr,
                              {.stdout_path = blob})) {
    return Fail("making the file: " + err.Message());
  }
  // Ours: the first list opens the pooled session that the transfers use.
  std::optional<nlohmann::json> ls = a.Ask("sftp ls " + ipB + " " + shm.string() + "\n", "entries");
  if (!ls || !ls->value("ok", false)) return Fail("sftp ls failed:\n" + a.Out() + a.Log());

  const auto ours = [&](const std::string& op, const std::string& from, const std::string& to) -> Error {
    std::optional<nlohmann::json> r = a.Ask(Sprintf("sftp %s %s %s %s\n", op, ipB, from, to), "bytes", kTransferWait);
    if (!r || r->value("bytes", int64_t{0}) != total) return Errorf("ours: %s failed:\n%s", op, a.Out());
    return Error();
  };
  const auto openssh = [&](const std::string& op, const std::string& from, const std::string& to) -> Error {
    const std::string batch = ref + "/batch";
    std::ofstream(batch) << op << " " << from << " " << to << "\n";
    std::string out;
    if (Error err = a.ns->Exec({"sftp", "-F", ref + "/ssh_config", "-c", kCipher, "-b", batch, "-P", fwd_port,
                                "root@127.0.0.1"},
                               &out, {.timeout_seconds = 300})) {
      return Errorf("openssh: %s failed: %v\n%s", op, err, out);
    }
    return Error();
  };
  std::vector<double> ours_down, ours_up, ref_down, ref_up;
  for (int i = 0; i < rounds; i++) {
    struct Step {
      std::vector<double>* into;
      std::function<Error(const std::string&, const std::string&, const std::string&)> run;
      const char* op;
      std::string from, to;
    } steps[] = {
        {&ours_down, ours, "get", blob, (shm / "a-down").string()},
        {&ref_down, openssh, "get", blob, (shm / "r-down").string()},
        {&ours_up, ours, "put", blob, (shm / "a-up").string()},
        {&ref_up, openssh, "put", blob, (shm / "r-up").string()},
    };
    for (Step& s : steps) {
      Result<double> secs = Timed([&] { return s.run(s.op, s.from, s.to); });
      if (!secs.ok()) return Fail(secs.error().Message());
      s.into->push_back(static_cast<double>(total) / *secs / (1 << 20));
      fs::remove(s.to);
    }
    std::printf("round %d: ours get %.1f put %.1f MiB/s, openssh get %.1f put %.1f MiB/s\n", i + 1,
                ours_down.back(), ours_up.back(), ref_down.back(), ref_up.back());
  }
  for (bench::HostNode* n : {&a, &b}) n->Send("down\n");
  sshd->Stop();
  for (bench::HostNode* n : {&a, &b}) n->Stop();
  const double down = Median(ours_down) / Median(ref_down);
  const double up = Median(ours_up) / Median(ref_up);
  std::printf("download: ours %.1f MiB/s, openssh %.1f MiB/s (%.3f)\n", Median(ours_down), Median(ref_down), down);
  std::printf("upload: ours %.1f MiB/s, openssh %.1f MiB/s (%.3f)\n", Median(ours_up), Median(ref_up), up);
  std::printf("ratio=%.3f\n", std::min(down, up));
  return 0;
}
