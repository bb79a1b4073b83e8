// Registering the helper's unit as the system-extension activation:
// "submitting" before Activate returns, the outcome later on the GUI
// thread, and every report to the newest status function.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/halvern/system_extension_installer.h"
#include "qvtime/clock.h"

namespace velmora::core {
namespace {

class FakeServices final : public helper::ServiceManager {
 public:
  int Status() override { return status; }
  halvern::Error Register() override {
    registered++;
    return fail ? halvern::Error::New("polkit said no") : halvern::Error();
  }
  halvern::Error Unregister() override { return halvern::Error(); }
  bool Healthy() override { return status == 1; }
  std::atomic<int> status{1};
  std::atomic<int> registered{0};
  std::atomic<bool> fail{false};
};

std::vector<std::string> Until(channel::ManualMainQueue& main, std::vector<std::string>& seen, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
    main.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

TEST(ServiceManagerInstaller, ReportsToTheNewestCaller) {
  auto services = std::make_shared<FakeServices>();
  auto main = channel::ManualMainQueue::New(std::make_shared<halvern::qvtime::StdClock>());
  ServiceManagerInstaller installer(services, main);
  std::vector<std::string> first, second;
  installer.Activate([&](const ExtensionStatus& s) { first.push_back(ExtensionStatusJSON(s)); });
  EXPECT_EQ(first, std::vector<std::string>{R"({"status":"submitting"})"});
  EXPECT_EQ(Until(*main, first, 2).back(), R"({"status":"activated"})");

  services->status = 2;
  installer.Activate([&](const ExtensionStatus& s) { first.push_back(ExtensionStatusJSON(s)); });
  installer.Activate([&](const ExtensionStatus& s) { second.push_back(ExtensionStatusJSON(s)); });
  Until(*main, second, 3);
  EXPECT_EQ(second, (std::vector<std::string>{R"({"status":"submitting"})", R"({"status":"needsUserApproval"})",
                                              R"({"status":"needsUserApproval"})"}));
  EXPECT_EQ(first.size(), 3u) << "the first caller hears no later report";

  services->fail = true;
  std::vector<std::string> third;
  installer.Activate([&](const ExtensionStatus& s) { third.push_back(ExtensionStatusJSON(s)); });
  EXPECT_EQ(Until(*main, third, 2).back(), R"({"error":"polkit said no","status":"error"})");
  EXPECT_EQ(services->registered, 4);
}

}  // namespace
}  // namespace velmora::core
