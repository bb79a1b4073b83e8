/*
 * Proves that a tunnel carries traffic by running python3, nc and ss inside network namespaces and
 * judging their exit codes and output. Reach needs one UDP echo to come back. Transfer sends a
 * random file over TCP, then compares size and digest at both ends, using WaitListening to hold
 * the sender until the listener is up.
 */
#include "platform/wireguard/wgtest/traffic.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"

namespace halvern::wireguard {

std::string Sha256File(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    // The last read usually falls short and ends the loop, but gcount still gives the bytes it did
    // get, so the tail is hashed too.
    EVP_DigestUpdate(ctx, buf.data(), size_t(f.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; i++) hex += Sprintf("%02x", md[i]);
  return hex;
}

Error Reach(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int seconds) {
  static const char* kFamily = "import socket,sys,time\n"
                               "a=sys.argv[1]; f=socket.AF_INET6 if ':' in a else socket.AF_INET\n"
                               "s=socket.socket(f,socket.SOCK_DGRAM)\n";
  const std::string server = std::string(kFamily) +
                             "s.bind((a,5002))\n"
                             "while True:\n"
                             "  d,p=s.recvfrom(2048); s.sendto(d,p)\n";
  // Sends again after each 0.2 second timeout, because early datagrams may be lost while the echo
  // server or the tunnel is still starting.
  const std::string client = std::string(kFamily) +
                             "s.settimeout(0.2); end=time.time()+float(sys.argv[2])\n"
                             "while time.time()<end:\n"
                             "  s.sendto(b'echo',(a,5002))\n"
                             "  try:\n"
                             "    if s.recvfrom(2048)[0]==b'echo': sys.exit(0)\n"
                             "  except OSError: pass\n"
                             "sys.exit(1)\n";
  auto echo = nstest::Process::Start(to.ExecArgv({"python3", "-c", server, addr}));
  if (!echo.ok()) return echo.error();
  nstest::RunOptions opts;
  // The extra 30 seconds let the client reach its own deadline first: with seconds at 30 it gives
  // up at 30, and the run is limited to 60.
  opts.timeout_seconds = seconds + 30;
  return from.Exec({"python3", "-c", client, addr, std::to_string(seconds)}, nullptr, opts);
}

Error WaitListening(const nstest::Namespace& ns, int port, bool udp) {
  // The colon and the trailing space make the match exact, so waiting for port 500 is not
  // satisfied by ":5001 ".
  const std::string want = ":" + std::to_string(port) + " ";
  // 200 looks with 20 ms between them, so at least four seconds before giving up.
  for (int i = 0; i < 200; i++) {
    std::string out;
    ns.Exec({"ss", udp ? "-lun" : "-ltn"}, &out);
    if (out.find(want) != std::string::npos) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Errorf("nothing listens on port %d", port);
}

Error Transfer(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int mib,
               const std::string& tag, const std::function<void()>& during) {
  const basetest::TempDir files("wgt-" + tag);
  const std::string src = (files / "src").string(), dst = (files / "dst").string();
  // Shifting by 20 turns MiB into bytes: 3 becomes 3145728.
  HV_RETURN_IF_ERROR(nstest::Run({"head", "-c", std::to_string(mib << 20), "/dev/urandom"}, nullptr,
                                 nstest::RunOptions{"", src}));
  nstest::RunOptions listen_opts;
  listen_opts.stdout_path = dst;
  auto listener = nstest::Process::Start(to.ExecArgv({"nc", "-l", addr, "5001"}), listen_opts);
  if (!listener.ok()) return listener.error();
  // The sender connects only once, so it must not start before the listener accepts connections.
  HV_RETURN_IF_ERROR(WaitListening(to, 5001));
  nstest::RunOptions send_opts;
  send_opts.stdin_path = src;
  send_opts.timeout_seconds = 120;
  std::thread side;
  if (during) side = std::thread(during);
  // -N shuts the connection down at the end of the input, which lets the listener see the end and
  // exit.
  Error err = from.Exec({"nc", "-N", "-w", "10", addr, "5001"}, nullptr, send_opts);
  // Joined before any return, since destroying a running std::thread ends the program. Transfer
  // therefore lasts at least as long as `during`.
  if (side.joinable()) side.join();
  if (err) return Errorf("sending: %w", err);
  // The listener must have exited before dst is measured, or its last bytes might not be written
  // yet.
  if (listener->Wait(30) != 0) return Error::New("listener failed");
  struct stat st {};
  stat(dst.c_str(), &st);
  // Size is compared before the digests, so a cut-off transfer reports how much arrived.
  if (st.st_size != off_t(mib) << 20) return Errorf("received %d bytes of %d", int64_t(st.st_size), int64_t(mib) << 20);
  if (Sha256File(src) != Sha256File(dst)) return Error::New("received bytes differ");
  return Error();
}

}  // namespace halvern::wireguard
