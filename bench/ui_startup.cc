// B5: how fast velmora shows its window and the engine's state, and what it
// holds once idle, against a labelled Qt window (bench/qt_hello) measured in
// the same run. Each program runs 10 times offscreen and 10 times under
// Xvfb with --bench-exit-after-first-paint; times are from just before exec
// to the program's CLOCK_MONOTONIC marks, p50 of each.
//   velmora-fake: the app over a fake bridge; velmora: over the real one.
// Lines: one per program and platform, then status_ratio= (first status of
// velmora / first paint of qt_hello, under Xvfb; goal <= 3), rss_ratio=,
// and last ratio= (first paint of velmora / qt_hello, under Xvfb; goal <= 2).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/testing/temp_dir.h"
#include "host/testing/xvfb_display.h"
#include "build_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 10;
constexpr int kGuardMs = 30000;

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The marks of one run: name -> value.
std::optional<std::map<std::string, long long>> RunOnce(const std::string& program, long long* started) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string flag = "--bench-exit-after-first-paint";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), flag.data(), nullptr};
  pid_t pid = 0;
  *started = MonotonicNs();
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const long long deadline = MonotonicNs() + kGuardMs * 1000000LL;
  for (;;) {
    const long long left_ms = (deadline - MonotonicNs()) / 1000000;
    pollfd p{out[0], POLLIN, 0};
    if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) != 1) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(pid, SIGKILL);  // ended already, unless it hung
  waitpid(pid, nullptr, 0);
  std::map<std::string, long long> marks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) marks[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
  }
  return marks;
}

double P50(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double first_paint_ms = -1, first_status_ms = -1, rss_kb = -1;
};

// Each run in homes of its own, so that no run finds another's instance.
Figures Measure(const std::string& program, const char* label, const char* platform) {
  std::vector<double> paint, status, rss;
  for (int i = 0; i < kRuns; i++) {
    velmora::hosttest::TempDir home("ui-startup");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    long long t0 = 0;
    auto marks = RunOnce(program, &t0);
    if (!marks) continue;
    if (marks->count("first_paint_ns")) paint.push_back(((*marks)["first_paint_ns"] - t0) / 1e6);
    if (marks->count("first_status_ns")) status.push_back(((*marks)["first_status_ns"] - t0) / 1e6);
    if (marks->count("rss_kb")) rss.push_back(static_cast<double>((*marks)["rss_kb"]));
  }
  Figures f{P50(paint), P50(status), P50(rss)};
  std::printf("%s %s runs=%zu first_paint_ms=%.1f first_status_ms=%.1f rss_kb=%.0f\n", platform, label,
              paint.size(), f.first_paint_ms, f.first_status_ms, f.rss_kb);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main() {
  // No desktop session: no keyring, no tray watcher, no session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  const std::vector<std::pair<const char*, std::string>> programs = {
      {"qt_hello", QT_HELLO_BIN}, {"velmora-fake", VELMORA_FAKE_BIN}, {"velmora", VELMORA_BIN}};
  std::map<std::string, Figures> xvfb;

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const auto& [label, program] : programs) Measure(program, label, "offscreen");

  std::string why;
  auto display = velmora::hosttest::XvfbDisplay::Start({"-screen", "0", "1280x800x24"}, &why);
  if (!display) {
    std::printf("no Xvfb (%s): the ratios are offscreen ones\n", why.c_str());
    for (const auto& [label, program] : programs) xvfb[label] = Measure(program, label, "offscreen");
  } else {
    velmora::hosttest::ScopedDisplay scoped(display->display());
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    for (const auto& [label, program] : programs) xvfb[label] = Measure(program, label, "xvfb");
  }
  const Figures& ref = xvfb["qt_hello"];
  const Figures& ours = xvfb["velmora"];
  std::printf("status_fake_ratio=%.2f\n", xvfb["velmora-fake"].first_status_ms / ref.first_paint_ms);
  std::printf("status_ratio=%.2f\n", ours.first_status_ms / ref.first_paint_ms);
  std::printf("rss_ratio=%.2f\n", ours.rss_kb / ref.rss_kb);
  std::printf("ratio=%.2f\n", ours.first_paint_ms / ref.first_paint_ms);
  return 0;
}
