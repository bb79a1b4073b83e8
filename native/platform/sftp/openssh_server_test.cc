// Our client against OpenSSH's sftp-server, a child process on a socket.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/mutex.h"
#include "net/netio/forwarding_conn.h"
#include "platform/sftp/errors.h"
#include "platform/sftp/sftp_test_util.h"

namespace halvern::sftp {
namespace {

using testing::Child;
using testing::RandomBytes;
using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Counts whole packets each way to know how many requests are outstanding.
class CountingStream final : public netio::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      MutexLock l(mu_);
      Count(sent_, buf);
      max_outstanding_ = std::max(max_outstanding_, sent_.packets - received_.packets);
    }
    return ForwardingConn::Write(buf);
  }
  using Conn::Write;
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = ForwardingConn::Read(buf);
    if (r.ok()) {
      MutexLock l(mu_);
      Count(received_, buf.first(*r));
    }
    return r;
  }
  int64_t max_outstanding() {
    MutexLock l(mu_);
    return max_outstanding_;
  }

 private:
  // Walks the length fields of one direction's packets.
  struct Framing {
    int64_t packets = 0;
    uint32_t length = 0;
    int length_bytes = 0;
    uint64_t body_left = 0;
  };
  static void Count(Framing& f, std::span<const uint8_t> b) {
    size_t i = 0;
    while (i < b.size()) {
      if (f.body_left > 0) {
        const size_t k = std::min<uint64_t>(f.body_left, b.size() - i);
        f.body_left -= k;
        i += k;
        if (f.body_left == 0) f.packets++;
        continue;
      }
      f.length = f.length << 8 | b[i++];
      if (++f.length_bytes == 4) {
        f.body_left = f.length;
        f.length = 0;
        f.length_bytes = 0;
      }
    }
  }

  Mutex mu_;
  Framing sent_ HV_GUARDED_BY(mu_);
  Framing received_ HV_GUARDED_BY(mu_);
  int64_t max_outstanding_ HV_GUARDED_BY(mu_) = 0;
};

class OpenSSHServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSftpServer, X_OK) != 0) GTEST_SKIP() << kSftpServer << " is missing (package openssh-sftp-server)";
    child_ = std::make_unique<Child>(std::vector<std::string>{kSftpServer, "-d", t_.root()});
    ASSERT_TRUE(child_->stream());
    counting_ = std::make_shared<CountingStream>(child_->stream());
    auto c = Client::Start(counting_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  TempTree t_;
  std::unique_ptr<Child> child_;
  std::shared_ptr<CountingStream> counting_;
  std::shared_ptr<Client> client_;
};

TEST_F(OpenSSHServer, DownloadKeepsTheReadsInFlight) {
  const std::string data = RandomBytes(64 << 20, 7);
  WriteFile(t_.Path("big"), data);
  auto f = client_->Open("big");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::string got;
  got.reserve(data.size());
  auto n = (*f)->CopyTo([&](ByteView b) {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(got == data);
  std::printf("read size %d, most requests outstanding %d\n", client_->read_size(),
              static_cast<int>(counting_->max_outstanding()));
  // The window fills to 64 when the server is slower than the client; a
  // sanitizer build can answer the first reads before the last go out.
  EXPECT_GE(counting_->max_outstanding(), 32);
  EXPECT_LE(counting_->max_outstanding(), 64);
}

TEST_F(OpenSSHServer, UploadIsByteExact) {
  const std::string data = RandomBytes((64 << 20) + 5, 8);
  auto f = client_->Create("up");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  size_t at = 0;
  auto n = (*f)->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t k = std::min(buf.size(), data.size() - at);
    std::memcpy(buf.data(), data.data() + at, k);
    at += k;
    return k;
  });
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_FALSE((*f)->Close());
  EXPECT_TRUE(ReadFile(t_.Path("up")) == data);
}

TEST_F(OpenSSHServer, ReadDirOfTwoThousand) {
  fs::create_directory(t_.Path("many"));
  for (int i = 0; i < 2000; i++) WriteFile(t_.Path("many/e" + std::to_string(i)), "");
  auto entries = client_->ReadDir("many");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::set<std::string> names;
  for (const NameEntry& e : *entries) names.insert(e.name);
  EXPECT_EQ(entries->size(), 2000u);
  EXPECT_EQ(names.size(), 2000u);
  EXPECT_FALSE(names.contains(".") || names.contains(".."));
}

TEST_F(OpenSSHServer, RemoveAllLeavesALinkedFolderWhole) {
  fs::create_directories(t_.Path("outside/deep"));
  WriteFile(t_.Path("outside/deep/f"), "keep");
  fs::create_directories(t_.Path("tree/a/b"));
  WriteFile(t_.Path("tree/a/b/f"), "x");
  fs::create_directory_symlink(t_.Path("outside"), t_.Path("tree/a/link"));
  EXPECT_FALSE(client_->RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(t_.Path("tree")));
  EXPECT_EQ(ReadFile(t_.Path("outside/deep/f")), "keep");
}

TEST_F(OpenSSHServer, SymlinkPosixRenameAndMissing) {
  WriteFile(t_.Path("a"), "a");
  ASSERT_FALSE(client_->Symlink("a", "b"));
  EXPECT_EQ(fs::read_symlink(t_.Path("b")).string(), "a");
  EXPECT_EQ(*client_->ReadLink("b"), "a");

  WriteFile(t_.Path("c"), "c");
  ASSERT_TRUE(client_->HasExtension(kExtPosixRename));
  ASSERT_FALSE(client_->PosixRename("c", "a"));
  EXPECT_EQ(ReadFile(t_.Path("a")), "c");
  EXPECT_FALSE(fs::exists(t_.Path("c")));

  EXPECT_TRUE(IsNotExist(client_->Stat("missing").error()));
  EXPECT_EQ(*client_->RealPath("."), t_.root());
}

}  // namespace
}  // namespace halvern::sftp
