/*
 * Runs a polling task and a writing task between switch-on and switch-off. Enqueue puts events
 * into a bounded channel, and the writer empties it on its tick, encoding each event as a line for
 * the uploader. The mutex guards the channel handle, the cancel function and both tasks, while the
 * tasks work on copies handed to them at the start.
 */
#include "log/sockstatlog/sockstatlog.h"

namespace halvern::sockstatlog {
namespace {

constexpr Duration kPollInterval = 100 * kMillisecond;
constexpr Duration kWriteInterval = 10 * kSecond;

}  // namespace

Logger::Logger(Parts parts)
    : logf_(parts.logf ? std::move(parts.logf) : logger::Discard),
      logger_(std::move(parts.logger)),
      filch_(std::move(parts.filch)),
      tr_(std::move(parts.tr)),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<qvtime::StdClock>()) {}

Logger::~Logger() {
  MutexLock lock(mu_);
  StopTasksLocked();
}

void Logger::SetLoggingEnabled(bool on) {
  MutexLock lock(mu_);
  bool was = !on;
  // Succeeds only if the state was the opposite of on, so a repeated call neither starts a second
  // pair nor stops anything.
  if (!enabled_.compare_exchange_strong(was, on)) return;
  if (!on) {
    StopTasksLocked();
    return;
  }
  // Made once and kept across switches, so events queued before a switch-off are there for the
  // next writer.
  if (!event_ch_) event_ch_ = Chan<Event>(kEventQueueSize);
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  poller_ = Go("sockstatlog-poll", [this, ctx = ctx] { Poll(ctx); });
  writer_ = Go("sockstatlog-write", [this, ctx = ctx, ch = event_ch_] { WriteEvents(ctx, ch); });
}

void Logger::StopTasksLocked() {
  // Cancelling comes first, as both loops end only when their context is done; joining before that
  // would wait forever.
  if (cancel_) cancel_();
  // The tasks never take mu_, so they can be waited for under it.
  poller_.Join();
  writer_.Join();
}

bool Logger::Enqueue(Event e) {
  Chan<Event> ch;
  {
    MutexLock lock(mu_);
    ch = event_ch_;
  }
  // Sent on a copied handle after mu_ is released. False means there was no queue yet or the event
  // was not accepted.
  return ch && ch.TrySend(std::move(e));
}

void Logger::Poll(const Context& ctx) {
  qvtime::Ticker t = clock_->NewTicker(kPollInterval);
  // No statistics source exists here: each tick finds nothing to queue.
  while (Select(Recv(t.C), Recv(ctx.Done())) == 0) {
  }
  t.ctl->Stop();
}

void Logger::WriteEvents(const Context& ctx, const Chan<Event>& ch) {
  qvtime::Ticker t = clock_->NewTicker(kWriteInterval);
  // Index 0 is the tick; the context's case ends the loop.
  while (Select(Recv(t.C), Recv(ctx.Done())) == 0) {
    for (Event e; ch.TryRecv(&e);) {
      Result<size_t> n = Write(EncodeEvent(e) + "\n");
      if (!n.ok()) logf_("sockstatlog: error encoding log: %v", n.error());
    }
  }
  t.ctl->Stop();
}

Result<size_t> Logger::Write(std::string_view b) {
  if (!logger_) return Error::New("sockstatlog: no log uploader");
  return logger_->Write(b);
}

std::string Logger::LogID() const {
  if (!logger_) return "";
  return logger_->PrivateID().Public().MarshalText();
}

void Logger::Flush() {
  if (logger_) logger_->StartFlush();
}

void Logger::Shutdown(const Context& ctx) {
  {
    // The writer uses the uploader, so it must have ended before the buffer and uploader are
    // closed. The lock is released before those calls.
    MutexLock lock(mu_);
    StopTasksLocked();
  }
  if (filch_) (void)filch_->Close();
  if (logger_) (void)logger_->Shutdown(ctx);
  if (tr_) tr_->CloseIdleConnections();
}

}  // namespace halvern::sockstatlog
