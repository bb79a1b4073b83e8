// File: ipn/localapi/net_server_test_util.h
//
// The handler behind a real HTTP server on a memnet listener, reached
// through the local API client's transport or as raw bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "ipn/localapi/localapi_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"

namespace halvern::localapi {

struct NetAnswer {
  int status = 0;
  httpapi::Header header;
  std::string body;
};

// The handler behind a real HTTP server on a memnet listener, reached through
// the local API client's transport.
class NetServer {
 public:
  NetServer() {
    lc.dial = [ln = ln_](const Context& ctx, std::string_view network, std::string_view address) {
      return ln->Dial(ctx, network, address);
    };
  }

  NetAnswer Do(const std::string& method, const std::string& target, std::string body = "",
               const httpapi::Header& header = httpapi::Header()) {
    Result<httpclient::Request> req = httpclient::NewRequest(Background(), method, "http://local-corvaned.sock" + target);
    EXPECT_TRUE(req.ok());
    req->header = header;
    if (!body.empty()) {
      req->content_length = static_cast<int64_t>(body.size());
      req->body = httpclient::StringBody(std::move(body));
    }
    Result<httpclient::Response> res = lc.DoLocalRequest(std::move(*req));
    if (!res.ok()) return NetAnswer{-1, {}, res.error().Message()};
    NetAnswer a{res->status_code, res->header, ""};
    if (res->upgraded) {
      (void)res->upgraded->Close();
      return a;
    }
    Result<std::string> b = httpclient::ReadAll(*res->body, 1 << 20);
    a.body = b.ok() ? *b : b.error().Message();
    return a;
  }

  httpserve::RawClient Raw() {
    Result<std::shared_ptr<netio::Conn>> c = ln_->Dial(Background(), "tcp", "local-corvaned.sock:80");
    EXPECT_TRUE(c.ok());
    return httpserve::RawClient(c.ok() ? *c : nullptr);
  }

  TestHandler t;
  local::Client lc;

 private:
  std::shared_ptr<memnet::Listener> ln_ = memnet::Listen("local-corvaned.sock:80");
  httpserve::Server srv_{ln_, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { t.h.ServeHTTP(w, r); }};
};

struct NetCase {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string want_body;  // the whole body
};

inline void RunNetCases(NetServer& s, const std::vector<NetCase>& cases) {
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    NetAnswer a = s.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want_body);
  }
}

}  // namespace halvern::localapi
