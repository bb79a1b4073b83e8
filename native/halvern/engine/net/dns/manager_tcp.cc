// DNS over TCP for the manager: 2-byte big-endian length framing, queries
// pipelined and answered in the order they finish.

#include "base/sprintf.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder.h"
#include "runtime/callback_pool.h"

namespace halvern::dns {

namespace {

constexpr size_t kMaxTCPResponse = 65535;

// One connection: the reader runs on a task of its own and hands each query
// to the session's pool, whose workers (no more than the queries allowed in
// flight) outlive single queries, so a long session does not start a thread
// per query; the writer runs on the task that called HandleTCPConn. Every
// task is joined before HandleTCPConn returns.
class dnsTCPSession {
 public:
  dnsTCPSession(Manager& m, const logger::Logf& logf, std::shared_ptr<netio::Conn> conn, netip::AddrPort src,
                const Context& parent, Duration readTimeout)
      : m_(m), logf_(logf), conn_(std::move(conn)), srcAddr_(src), readTimeout_(readTimeout) {
    std::tie(ctx_, closeCtx_) = WithCancel(parent);
  }

  void Run() {
    Task reader = Go("dns-tcp-read", [this] { handleReads(); });
    handleWrites();
    reader.Join();
    // Queries still running end soon after the session's context does; the
    // pool's destructor waits for them.
  }

 private:
  void handleReads() {
    // After the client finished sending, the answers still being worked out
    // go out before the writer is told to stop, unless the session ends
    // first.
    if (readLoop()) {
      MutexLock l(mu_);
      while (inFlight_ > 0 && !ctx_.IsDone()) slotFreed_.Wait(mu_);
    }
    // The writer closes the connection: it may still be writing the last
    // answer.
    readClosing_.Close();
  }

  // True when the client ended the stream.
  bool readLoop() {
    while (!ctx_.IsDone()) {
      (void)conn_->SetReadDeadline(Time::Now().Add(readTimeout_));
      uint8_t lenBuf[2];
      if (Error err = netio::ReadFull(*conn_, lenBuf)) {
        if (Is(err, netio::ErrEOF())) return true;
        if (!Is(err, netio::ErrClosed())) logf_("tcp read (len): %v", err);
        return false;
      }
      const size_t n = size_t{lenBuf[0]} << 8 | lenBuf[1];
      if (n > kMaxTCPRequest) {
        logf_("tcp request too large (%d > %d)", n, kMaxTCPRequest);
        return false;
      }
      std::vector<uint8_t> msg(n);
      if (Error err = netio::ReadFull(*conn_, msg)) {
        logf_("tcp read (payload): %v", err);
        return false;
      }
      if (!takeSlot()) return false;
      Error err = queries_.TrySubmit([this, msg = std::move(msg)] {
        handleQuery(msg);
        freeSlot();
      });
      if (err) {
        logf_("tcp query: %v", err);
        freeSlot();
        return false;
      }
    }
    return false;
  }

  // Waits until this connection has fewer than its cap of queries in
  // flight; false when the session ended meanwhile. Every query task ends
  // soon after the session's context does, and signals as it ends.
  bool takeSlot() {
    MutexLock l(mu_);
    while (inFlight_ >= kMaxTCPQueriesPerConn && !ctx_.IsDone()) slotFreed_.Wait(mu_);
    if (ctx_.IsDone()) return false;
    inFlight_++;
    return true;
  }

  void freeSlot() {
    MutexLock l(mu_);
    inFlight_--;
    slotFreed_.SignalAll();
  }

  void handleQuery(const std::vector<uint8_t>& msg) {
    Result<std::vector<uint8_t>> resp = m_.Query(ctx_, msg, "tcp", srcAddr_);
    if (!resp.ok()) {
      logf_("tcp query: %v", resp.error());
      return;
    }
    // The 2-byte length cannot carry more; a wrapped length would corrupt
    // every later message on the stream.
    if (resp->size() > kMaxTCPResponse) {
      logf_("tcp response too large (%d > %d); answering SERVFAIL", resp->size(), kMaxTCPResponse);
      Result<resolver::packet> sf = resolver::servfailResponse(resolver::packet{msg, "tcp", srcAddr_});
      if (!sf.ok()) return;
      resp = std::move(sf->bs);
    }
    Select(Send(responses_, std::move(*resp)), Recv(ctx_.Done()));
  }

  void handleWrites() {
    for (;;) {
      std::vector<uint8_t> resp;
      bool ok = false;
      if (Select(Recv(readClosing_), Recv(responses_, &resp, &ok)) == 0) break;
      (void)conn_->SetWriteDeadline(Time::Now().Add(kTCPIOTimeout));
      // Length and message in one write: one segment for small answers.
      std::vector<uint8_t> framed(2 + resp.size());
      framed[0] = static_cast<uint8_t>(resp.size() >> 8);
      framed[1] = static_cast<uint8_t>(resp.size());
      std::copy(resp.begin(), resp.end(), framed.begin() + 2);
      if (Result<size_t> w = conn_->Write(std::span<const uint8_t>(framed)); !w.ok()) {
        logf_("tcp write (response): %v", w.error());
        break;
      }
    }
    closeCtx_();
    conn_->Close();
  }

  Manager& m_;
  const logger::Logf& logf_;
  const std::shared_ptr<netio::Conn> conn_;
  const netip::AddrPort srcAddr_;
  const Duration readTimeout_;
  Context ctx_;
  CancelFunc closeCtx_;
  const Chan<Unit> readClosing_{0};
  // Never closed: query tasks may finish after the writer stopped.
  const Chan<std::vector<uint8_t>> responses_{0};

  Mutex mu_;
  int inFlight_ HV_GUARDED_BY(mu_) = 0;
  CondVar slotFreed_;
  // Last, so that it is destroyed first: its destructor waits for the
  // queries, which use everything above.
  CallbackPool queries_{{.name = "dns-tcp-query", .max_workers = size_t{kMaxTCPQueriesPerConn}}};
};

}  // namespace

void Manager::HandleTCPConn(std::shared_ptr<netio::Conn> conn, netip::AddrPort src) {
  dnsTCPSession s(*this, logf_, std::move(conn), src, ctx_, tcpReadTimeout_);
  s.Run();
}

}  // namespace halvern::dns
