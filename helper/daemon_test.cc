/*
 * Binds a datagram socket in place of systemd's notify socket and reads it both inside and after
 * the recovery callback, to pin the order of recovery and ready notice.
 */
#include "helper/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/basetest/temp_dir.h"

namespace velmora::helper {
namespace {

TEST(ReadyNotice, ComesOnlyAfterTheRecovery) {
  const halvern::basetest::TempDir tmp("velmora-notify");
  const std::string path = (tmp / "notify").string();
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  char buf[64] = {};
  bool early = true;
  // With nothing queued, recv returns -1 at once and early turns false; a callback that never ran
  // would leave it true and fail too.
  RecoverThenAnnounceReady([&] { early = recv(sock, buf, sizeof(buf), MSG_DONTWAIT) >= 0; });
  EXPECT_FALSE(early) << "a notice arrived before the recovery ran";
  const ssize_t n = recv(sock, buf, sizeof(buf) - 1, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "READY=1");

  unsetenv("NOTIFY_SOCKET");
  close(sock);
}

}  // namespace
}  // namespace velmora::helper
