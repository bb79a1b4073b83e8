#include "host/helper_client/helper_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/mutex.h"

namespace velmora::helper {
namespace {

using halvern::Mutex;
using halvern::MutexLock;
using nlohmann::json;

class FakeServices final : public ServiceManager {
 public:
  struct State {
    std::vector<int> statuses;  // Status() answers in turn; the last repeats
    bool healthy = true;
    halvern::Error register_err, unregister_err;
    int registers = 0, unregisters = 0;
  };
  explicit FakeServices(std::shared_ptr<State> s) : s_(std::move(s)) {}
  int Status() override {
    const int v = s_->statuses.front();
    if (s_->statuses.size() > 1) s_->statuses.erase(s_->statuses.begin());
    return v;
  }
  halvern::Error Register() override {
    s_->registers++;
    return s_->register_err;
  }
  halvern::Error Unregister() override {
    s_->unregisters++;
    return s_->unregister_err;
  }
  bool Healthy() override { return s_->healthy; }

 private:
  std::shared_ptr<State> s_;
};

// A helper of the test's own on a socket in a temporary directory, answering
// each request as `answer` says (none: never). Replies go out from their own
// threads, so they may pass each other.
class ScriptedHelper {
 public:
  struct Answer {
    Reply reply;
    int fd = -1;
    std::chrono::milliseconds delay{0};
    bool hang_up = false;  // close the connection instead of answering
    bool keep_fd = false;  // the sent descriptor stays open here
  };
  using Script = std::function<std::optional<Answer>(const Request&)>;

  explicit ScriptedHelper(Script s) : script_(std::move(s)) {
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedHelper() {
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      MutexLock l(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    // Serving threads may still start reply threads while these are joined.
    for (;;) {
      std::thread t;
      {
        MutexLock l(mu_);
        if (threads_.empty()) break;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
    for (int c : conns_) close(c);
    close(listen_);
  }
  const std::string& path() const { return path_; }
  int requests() { return requests_; }
  int connections() { return connections_; }

 private:
  void Accept() {
    for (;;) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_++;
      MutexLock l(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    for (;;) {
      halvern::Result<Message> m = ReceiveMessage(c);
      if (!m.ok()) return;
      requests_++;
      halvern::Result<DecodedRequest> d = DecodeRequest(m->data);
      std::optional<Answer> a = script_(d->request);
      if (!a) continue;
      if (a->hang_up) {
        shutdown(c, SHUT_RDWR);
        return;
      }
      a->reply.id = d->request.id;
      MutexLock l(mu_);
      threads_.emplace_back([this, c, a = *a] {
        std::this_thread::sleep_for(a.delay);
        MutexLock l(send_mu_);
        (void)SendMessage(c, EncodeReply(a.reply), a.fd);
        if (a.fd >= 0 && !a.keep_fd) close(a.fd);
      });
    }
  }

  Script script_;
  const halvern::basetest::TempDir dir_{"velmora-helper-client"};
  const std::string path_ = (dir_ / "s").string();
  int listen_ = -1;
  std::thread acceptor_;
  Mutex mu_, send_mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> requests_{0}, connections_{0};
};

ScriptedHelper::Answer Text(std::string t) { return {Reply{0, std::nullopt, std::move(t)}}; }

std::unique_ptr<HelperManager> Manager(const std::string& path, std::shared_ptr<FakeServices::State> s,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  HelperManagerOptions o;
  o.services = std::make_unique<FakeServices>(std::move(s));
  o.socket_path = path;
  o.request_limit = limit;
  return std::make_unique<HelperManager>(std::move(o));
}

TEST(HelperManager, EnsureCurrentHelperAsTheRegistrationAndVersionSay) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    bool healthy;
    std::optional<std::string> version;  // none: the helper does not run
    bool unregister_fails;
    halvern::Result<int> want;
    int registers, unregisters, requests;
  };
  const halvern::Error refused = halvern::Error::New("not allowed");
  const Case cases[] = {
      {"current helper", {1}, true, "2", false, 1, 0, 0, 1},
      {"a version with a newline", {1, 1, 1}, true, "2\n", false, 1, 1, 1, 1},
      {"unhealthy, then current", {1, 1, 1}, false, "2", false, 1, 1, 1, 1},
      {"never registered", {0, 1, 1}, true, "2", false, 1, 1, 0, 1},
      {"failed unregistration", {1}, false, "2", true, refused, 0, 1, 0},
      {"requires approval", {2}, true, "2", false, 2, 0, 0, 0},
      {"an unknown status", {7}, true, "2", false, 7, 0, 0, 0},
      {"no helper answers", {1, 1, 1}, true, std::nullopt, false, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHelper helper([&](const Request&) { return Text(c.version.value_or("")); });
    auto s = std::make_shared<FakeServices::State>();
    s->statuses = c.statuses;
    s->healthy = c.healthy;
    if (c.unregister_fails) s->unregister_err = refused;
    auto m = Manager(c.version ? helper.path() : helper.path() + ".missing", s);
    halvern::Result<int> got = m->EnsureCurrentHelper();
    ASSERT_EQ(got.ok(), c.want.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    EXPECT_EQ(s->registers, c.registers);
    EXPECT_EQ(s->unregisters, c.unregisters);
    EXPECT_EQ(helper.requests(), c.requests);
  }
}

TEST(HelperManager, UnitStatesOfSystemd) {
  struct Case {
    const char* show;
    int status;
    bool active;
  };
  const Case cases[] = {
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", 1, true},  // idle, socket listening
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", 1, false},
      {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", 0, false},
      {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", 3, false},
      {"", 3, false},
  };
  for (const Case& c : cases) {
    UnitState s = ParseUnitState(c.show);
    EXPECT_EQ(s.status, c.status) << c.show;
    EXPECT_EQ(s.active, c.active) << c.show;
  }
}

// The descriptors of this process open on the same file as fd.
int DescriptorsOn(int fd) {
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == target) n++;
  }
  return n;
}

TEST(HelperManager, OpenTunLeavesOneDescriptorOfTheCallers) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ScriptedHelper helper([&](const Request&) {
    ScriptedHelper::Answer a;
    a.fd = p[1];
    a.keep_fd = true;
    return a;
  });
  auto m = Manager(helper.path(), std::make_shared<FakeServices::State>());
  EXPECT_EQ(DescriptorsOn(p[0]), 2);
  halvern::Result<int> fd = m->OpenTun(1280);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  EXPECT_EQ(DescriptorsOn(p[0]), 3) << "the pipe's two ends and the caller's descriptor";
  ASSERT_EQ(write(*fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(*fd);
  close(p[0]);
  close(p[1]);
}

TEST(HelperManager, OpenTunRepliesWithoutADescriptor) {
  const HelperError tun_error{"HelperService", -5, "could not open a TUN"};
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  std::atomic<int> calls{0};
  ScriptedHelper helper([&](const Request&) {
    ScriptedHelper::Answer a;
    if (calls++ == 0) {
      a.reply.error = tun_error;
      a.fd = p[1];
    }
    return a;
  });
  auto m = Manager(helper.path(), std::make_shared<FakeServices::State>());
  halvern::Result<int> both = m->OpenTun(1280);
  ASSERT_FALSE(both.ok());
  ASSERT_NE(halvern::As<HelperCallError>(both.error()), nullptr);
  EXPECT_EQ(halvern::As<HelperCallError>(both.error())->error, tun_error);
  halvern::Result<int> neither = m->OpenTun(1280);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(halvern::As<HelperCallError>(neither.error())->error,
            (HelperError{"HelperManager", -2, "helper openTun returned neither a FileHandle nor an error"}));
}

TEST(HelperManager, AHelperThatGoesFailsItsRequestOnceAndTheNextReconnects) {
  std::atomic<int> calls{0};
  ScriptedHelper helper([&](const Request&) {
    ScriptedHelper::Answer a = Text("2");
    a.hang_up = calls++ == 0;
    return a;
  });
  auto m = Manager(helper.path(), std::make_shared<FakeServices::State>());
  EXPECT_FALSE(m->Version().ok());
  halvern::Result<std::string> v = m->Version();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "2");
  EXPECT_EQ(helper.connections(), 2);
}

TEST(HelperManager, ConcurrentCallersGetTheirOwnReplies) {
  ScriptedHelper helper([](const Request& r) {
    ScriptedHelper::Answer a;
    const std::string who = r.Text("address");
    a.reply.error = HelperError{"HelperService", -1, "for " + who};
    a.delay = std::chrono::milliseconds(40 - 5 * std::stoi(who));  // later callers are answered first
    return a;
  });
  auto m = Manager(helper.path(), std::make_shared<FakeServices::State>());
  std::vector<std::thread> callers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&, i] { got[i] = m->AssignAddress("velmora0", std::to_string(i), 32).Message(); });
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], "for " + std::to_string(i));
  EXPECT_EQ(helper.connections(), 1);
}

TEST(HelperManager, ASilentHelperFailsAtTheLimitAndItsLateReplyIsDropped) {
  std::atomic<int> calls{0};
  ScriptedHelper helper([&](const Request&) {
    ScriptedHelper::Answer a = Text(calls++ == 0 ? "late" : "on time");
    if (calls == 1) a.delay = std::chrono::milliseconds(300);
    return a;
  });
  auto m = Manager(helper.path(), std::make_shared<FakeServices::State>(), std::chrono::milliseconds(100));
  halvern::Result<std::string> first = m->Version();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "helper request timed out");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  halvern::Result<std::string> second = m->Version();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "on time");
}

// The helper closes connections that stay silent; an open one of the app's
// never does, and the keep-alive's replies reach no caller.
TEST(HelperManager, AnOpenConnectionKeepsItselfAlive) {
  std::atomic<int> keep_alives{0};
  ScriptedHelper helper([&](const Request& r) {
    if (r.id == 0 && r.op == Op::kVersion) keep_alives++;
    return Text(r.id == 0 ? "keep-alive" : "2");
  });
  HelperManagerOptions o;
  o.services = std::make_unique<FakeServices>(std::make_shared<FakeServices::State>());
  o.socket_path = helper.path();
  o.keep_alive = std::chrono::milliseconds(20);
  HelperManager m(std::move(o));
  ASSERT_TRUE(m.Version().ok());
  // Far beyond a few periods; only a hang guard.
  for (int i = 0; i < 500 && keep_alives < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(keep_alives, 3);
  halvern::Result<std::string> v = m.Version();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "2");
  EXPECT_EQ(helper.connections(), 1);
}

}  // namespace
}  // namespace velmora::helper
