// File: logtail/collector_test_util.h
//
// A log collection server on loopback for tests: records every request and
// answers from a plan (status, Retry-After, or hanging until released),
// then 200.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "net/httpstub/httpstub.h"
#include "net/netip/netip.h"
#include "runtime/chan.h"

namespace halvern::logtail {

class Collector {
 public:
  struct Answer {
    int status = 200;
    std::string retry_after;  // empty: no Retry-After field
    std::string body;
    bool hang = false;  // wait for Release before answering
  };

  Collector() {
    server_ = std::move(httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"),
                                                [this](const httpstub::Request& r) { return Handle(r); })
                            .value());
  }
  ~Collector() {
    Release();
    server_.reset();
  }

  std::string URL() const { return "http://" + server_->Addr().String(); }
  uint16_t Port() const { return server_->Addr().port(); }
  // Requests answered so far.
  int Requests() const { return server_->Requests(); }
  void Plan(Answer a) {
    MutexLock lock(mu_);
    plan_.push_back(std::move(a));
  }
  // Lets hanging answers go.
  void Release() {
    MutexLock lock(mu_);
    if (!released_) {
      released_ = true;
      release_.Close();
    }
  }
  // Requests as they arrive.
  Chan<httpstub::Request> requests{64};

 private:
  httpstub::Reply Handle(const httpstub::Request& r) {
    requests.Send(r);
    Answer a;
    {
      MutexLock lock(mu_);
      if (!plan_.empty()) {
        a = std::move(plan_.front());
        plan_.pop_front();
      }
    }
    if (a.hang) release_.Recv();
    httpstub::Reply reply{.status = a.status, .reason = a.status == 200 ? "OK" : "Unavailable", .body = a.body};
    if (!a.retry_after.empty()) reply.header.Set("Retry-After", a.retry_after);
    return reply;
  }

  Mutex mu_;
  std::deque<Answer> plan_ HV_GUARDED_BY(mu_);
  bool released_ HV_GUARDED_BY(mu_) = false;
  DoneChan release_{0};
  std::unique_ptr<httpstub::Server> server_;
};

}  // namespace halvern::logtail
