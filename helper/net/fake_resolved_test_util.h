// File: helper/net/fake_resolved_test_util.h
//
// A private dbus-daemon standing in for the system bus, with the fake
// resolve1 on it recording every link call, one a line; the process's
// DBUS_SYSTEM_BUS_ADDRESS names it while it runs.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/testing/temp_dir.h"
#include "platform/nstest/nstest.h"

namespace velmora::helper::net {

class FakeResolved {
 public:
  // Why it cannot run on this machine (a test skips), or "".
  static std::string Unavailable() { return halvern::nstest::Unavailable({"dbus-daemon"}); }
  // What went wrong, or "" once it runs.
  std::string Start(const std::string& fake_resolve1) {
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    halvern::Result<halvern::nstest::Process> bus = halvern::nstest::Process::Start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    if (!bus.ok()) return bus.error().Message();
    bus_ = std::move(*bus);
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "bus"); i++) Nap();
    halvern::Result<halvern::nstest::Process> fake =
        halvern::nstest::Process::Start({"/usr/bin/python3", fake_resolve1, address, (dir_ / "calls").string()});
    if (!fake.ok()) return fake.error().Message();
    fake_ = std::move(*fake);
    for (int i = 0; i < 1000 && Lines().empty(); i++) Nap();
    if (Lines() != std::vector<std::string>{"ready"}) return "the fake resolve1 did not start (python3-dbus missing?)";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return "";
  }
  ~FakeResolved() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // The calls so far, after its "ready".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string text = hosttest::ReadFile(dir_ / "calls");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
  // Ends resolve1, leaving the bus.
  void StopResolve1() { fake_.Stop(); }

 private:
  static void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

  hosttest::TempDir dir_{"resolve1"};
  halvern::nstest::Process bus_, fake_;
};

}  // namespace velmora::helper::net
