// File: app/ui/terminal/terminal_test_util.h
//
// `FakeMeshExec`: remote shells for the terminal page's tests, named by
// resume token. An open with a known token resumes that shell after the
// requested position, an unknown token starts a new one; writes echo into
// the shell's output. Completions wait until `Deliver` (the test's turn of
// the event loop); answers are computed then, so output written before a
// read is delivered is part of it. Failures and held replies are scripted.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <algorithm>
#include <deque>
#include <ostream>
#include <tuple>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/terminal/mesh_exec_backend.h"

namespace velmora::terminal::test {

inline void PrintText(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

struct FakeShell {
  std::string output;
};

class FakeMeshExec final : public MeshExecBackend {
 public:
  std::map<std::string, FakeShell> shells;      // by token
  std::map<int64_t, std::string> sessions;      // open session → token
  std::map<int64_t, size_t> read_from;          // next output position a read gives
  int64_t next_session = 1;
  bool resumable = true;
  bool replay_truncated = false;  // resumes say output was lost

  // Scripts: the next opens fail with these errors; the next reads answer
  // these results; while `hold_reads`, reads never answer.
  std::deque<std::string> open_errors;
  std::deque<bridge::MeshExecReadResult> read_results;
  bool hold_reads = false;
  std::optional<std::string> write_error;
  std::optional<std::string> terminate_error;
  bool hold_terminates = false;
  bool hold_closes = false;
  bool hold_opens = false;  // opens wait for ReleaseOpens

  // What was asked.
  std::vector<bridge::MeshExecOpenRequest> opens;
  std::vector<int64_t> reads, closes;
  std::vector<std::pair<int64_t, std::string>> writes;  // decoded
  std::vector<std::tuple<int64_t, int, int>> resizes;
  std::vector<std::string> terminates;

  // Runs every completion due, also those that completions start.
  void Deliver() {
    while (!due_.empty()) {
      auto next = std::move(due_.front());
      due_.pop_front();
      next();
    }
  }

  // Forgets every answer not yet given; completions that hold the backend
  // (a detach still closing) would otherwise keep it alive.
  void DropPending() {
    due_.clear();
    held_opens_.clear();
  }

  void ReleaseOpens() {
    for (auto& open : std::exchange(held_opens_, {})) due_.push_back(std::move(open));
    Deliver();
  }

  void open(bridge::MeshExecOpenRequest request, QObject* ctx,
            std::function<void(bridge::MeshSessionResult)> done) override {
    opens.push_back(request);
    Later(ctx, [this, request, done = std::move(done)] {
      bridge::MeshSessionResult r;
      if (!open_errors.empty()) {
        r.error = open_errors.front();
        open_errors.pop_front();
        return done(r);
      }
      r.sessionID = next_session++;
      r.resumable = resumable;
      auto it = shells.find(request.resumeToken);
      if (it != shells.end()) {
        r.resumed = true;
        r.replayTruncated = replay_truncated;
        r.startCursor = std::min<int64_t>(request.after, static_cast<int64_t>(it->second.output.size()));
      } else {
        shells[request.resumeToken] = {};
        r.reset = request.after > 0 || request.restore;
      }
      sessions[r.sessionID] = request.resumeToken;
      read_from[r.sessionID] = static_cast<size_t>(r.startCursor);
      done(r);
    });
    if (hold_opens) {
      held_opens_.push_back(std::move(due_.back()));
      due_.pop_back();
    }
  }

  void read(int64_t sessionID, QObject* ctx, std::function<void(bridge::MeshExecReadResult)> done) override {
    reads.push_back(sessionID);
    if (hold_reads) return;
    Later(ctx, [this, sessionID, done = std::move(done)] {
      if (!read_results.empty()) {
        bridge::MeshExecReadResult r = read_results.front();
        read_results.pop_front();
        return done(r);
      }
      bridge::MeshExecReadResult r;
      auto s = sessions.find(sessionID);
      if (s == sessions.end()) {
        r.status = "not_found";
        return done(r);
      }
      const std::string& out = shells[s->second].output;
      size_t& from = read_from[sessionID];
      r.data = QByteArray::fromStdString(out.substr(from)).toBase64().toStdString();
      from = out.size();
      r.cursor = static_cast<int64_t>(from);
      r.status = "attached";
      done(r);
    });
  }

  void write(int64_t sessionID, std::string base64, QObject* ctx, std::function<void(ErrorText)> done) override {
    const std::string data = QByteArray::fromBase64(QByteArray::fromStdString(base64)).toStdString();
    writes.emplace_back(sessionID, data);
    Later(ctx, [this, sessionID, data, done = std::move(done)] {
      if (write_error) return done(write_error);
      auto s = sessions.find(sessionID);
      if (s == sessions.end()) return done(std::string("unknown session"));
      shells[s->second].output += data;
      done(std::nullopt);
    });
  }

  void resize(int64_t sessionID, int cols, int rows) override { resizes.emplace_back(sessionID, cols, rows); }

  void close(int64_t sessionID, QObject* ctx, std::function<void()> done) override {
    closes.push_back(sessionID);
    sessions.erase(sessionID);
    if (!hold_closes) Later(ctx, std::move(done));
  }

  void terminate(std::string host, std::string resumeToken, QObject* ctx,
                 std::function<void(ErrorText)> done) override {
    (void)host;
    terminates.push_back(resumeToken);
    if (hold_terminates) return;
    Later(ctx, [this, resumeToken, done = std::move(done)] {
      if (terminate_error) return done(terminate_error);
      shells.erase(resumeToken);
      done(std::nullopt);
    });
  }

  // Appends shell output, as the remote program would print it.
  void Print(const std::string& token, const std::string& bytes) { shells[token].output += bytes; }

 private:
  void Later(QObject* ctx, std::function<void()> fn) {
    QPointer<QObject> guard(ctx);
    const bool guarded = ctx != nullptr;
    due_.push_back([guard, guarded, fn = std::move(fn)] {
      if (guarded && !guard) return;
      fn();
    });
  }

  std::deque<std::function<void()>> due_;
  std::vector<std::function<void()>> held_opens_;
};

}  // namespace velmora::terminal::test

// Readable texts in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { velmora::terminal::test::PrintText(text, os); }
