/*
 * Runs a Python receiver and sender in two namespaces and checks that one TCP connection delivered
 * every byte. The constructor starts the receiver, waits for its port, then starts the sender and
 * waits for the connection. A failure on the way is kept in err_ for Finish to return. Finish
 * creates the stop file that the sender polls for, waits for both processes and compares the lines
 * they printed.
 */
#include "wgengine/magicsock/nattest/paced_stream.h"

#include <unistd.h>

#include <fstream>

#include "base/sprintf.h"
#include "wgengine/magicsock/nattest/status.h"

namespace halvern::magicsock::nattest {
namespace {

// An empty recv marks the sender's shutdown. The receiver then prints and exits, and that close
// releases the sender's last recv(1), so the sender reports only after everything was read.
constexpr const char* kStreamReceiver =
    "import socket,hashlib,sys\n"
    "s=socket.socket(); s.bind((sys.argv[1],5003)); s.listen(1)\n"
    "c,_=s.accept(); h=hashlib.sha256(); n=0\n"
    "while True:\n"
    "  d=c.recv(65536)\n"
    "  if not d: break\n"
    "  h.update(d); n+=len(d)\n"
    "print(n,h.hexdigest())\n";

// The datagrams go from a thread of their own: sendall blocks once TCP has
// filled its buffer on a dead path.
constexpr const char* kStreamSender =
    "import socket,hashlib,sys,os,time,threading\n"
    "a,stop=sys.argv[1],sys.argv[2]; end=time.time()+240\n"
    "def tick():\n"
    "  u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "  while True:\n"
    "    try: u.sendto(b'tick',(a,5004))\n"
    "    except OSError: pass\n"
    "    time.sleep(0.05)\n"
    "threading.Thread(target=tick,daemon=True).start()\n"
    "s=socket.create_connection((a,5003),timeout=90)\n"
    "h=hashlib.sha256(); n=0\n"
    "while not os.path.exists(stop) and time.time()<end:\n"
    "  d=os.urandom(16384); s.sendall(d); h.update(d); n+=len(d)\n"
    "  time.sleep(0.05)\n"
    "s.shutdown(socket.SHUT_WR); s.recv(1)\n"
    "print(n,h.hexdigest())\n";

}  // namespace

PacedStream::PacedStream(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr,
                         const std::string& tag)
    : stop_("/tmp/nat-stop-" + tag), sent_("/tmp/nat-sent-" + tag), got_("/tmp/nat-got-" + tag) {
  // A stop file left from an earlier run would end the sender's loop before its first block.
  unlink(stop_.c_str());
  nstest::RunOptions ro;
  ro.stdout_path = got_;
  auto r = nstest::Process::Start(to.ExecArgv({"python3", "-c", kStreamReceiver, addr}), ro);
  if (!r.ok()) {
    err_ = r.error();
    return;
  }
  recv_ = std::move(*r);
  // A sender that connects before the port listens is refused and exits, so it is started only
  // after this wait.
  const bool listening = TimeUntil(Clock::now(), 20, [&] {
    std::string out;
    (void)to.Exec({"ss", "-ltn"}, &out);
    return out.find(":5003") != std::string::npos;
  }).has_value();
  if (!listening) {
    err_ = Error::New("stream listener did not start");
    return;
  }
  nstest::RunOptions so;
  so.stdout_path = sent_;
  auto s = nstest::Process::Start(from.ExecArgv({"python3", "-c", kStreamSender, addr, stop_}), so);
  if (!s.ok()) {
    err_ = s.error();
    return;
  }
  send_ = std::move(*s);
  // A SYN lost before the tunnel is up is retried seconds later; a test that
  // cuts the path meanwhile would end the stream before it ever started.
  const bool connected = TimeUntil(Clock::now(), 60, [&] {
    std::string out;
    (void)from.Exec({"ss", "-Htn", "state", "established", "( dport = :5003 )"}, &out);
    return out.find(":5003") != std::string::npos;
  }).has_value();
  if (!connected) err_ = Error::New("stream did not connect");
}

PacedStream::~PacedStream() {
  for (const std::string& f : {stop_, sent_, got_}) unlink(f.c_str());
}

Error PacedStream::Finish() {
  if (err_) return err_;
  std::ofstream(stop_) << "";
  // The sender goes first, with the longer limit, because bytes still in TCP's buffer must cross
  // the tunnel before it can end.
  if (send_.Wait(120) != 0) return Errorf("sender failed: %s", ReadWhole(sent_));
  if (recv_.Wait(30) != 0) return Error::New("receiver failed");
  const std::string sent = ReadWhole(sent_), got = ReadWhole(got_);
  // Each side prints its count and digest as one line, so equal text means equal data.
  if (sent.empty() || sent != got) return Errorf("sent %q, received %q", sent, got);
  // Two empty streams would also match. rfind from position 0 tests the prefix only, so "0 " is
  // caught and "16384 " is not.
  if (sent.rfind("0 ", 0) == 0) return Error::New("nothing sent");
  return Error();
}

}  // namespace halvern::magicsock::nattest
