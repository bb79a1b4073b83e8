#include "wgengine/wglog/wglog.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace halvern::wglog {
namespace {

struct Capture {
  std::vector<std::string> lines;
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view l) { lines.emplace_back(l); });
  }
};

void Log(const wireguard::DeviceLogFunc& f, std::string_view format, std::vector<std::string> args) {
  f(format, args);
}

TEST(WglogTest, FiltersNoise) {
  Capture c;
  auto l = NewLogger(c.Logf(), nullptr);
  const auto& d = l->DeviceLogger();
  struct Case {
    std::string format;
    bool kept;
  } cases[] = {
      {"Routine: receive incoming %v - started", true},
      {"Routine: event worker - started", false},
      {"%v - Failed to send data packets: %v", false},
      {"Interface up requested", false},
      {"Interface down requested", false},
      {"Adding allowedip", false},
      {"%v - Sending handshake initiation", true},
  };
  for (const auto& cs : cases) {
    c.lines.clear();
    Log(d.verbosef, cs.format, {"x", "y"});
    EXPECT_EQ(c.lines.size(), cs.kept ? 1u : 0u) << cs.format;
  }
  c.lines.clear();
  Log(d.verbosef, "%v - Sending handshake initiation", {"peer(abcd\u2026wxyz)"});
  Log(d.errorf, "Failed to read packet from TUN device: %v", {"EOF"});
  EXPECT_EQ(c.lines, (std::vector<std::string>{"wg: [v2] peer(abcd\u2026wxyz) - Sending handshake initiation",
                                               "wg: Failed to read packet from TUN device: EOF"}));
}

TEST(WglogTest, ReplacesPeerTextsWithCache) {
  Capture c;
  int lookups = 0;
  auto l = NewLogger(c.Logf(), [&](std::string_view s) -> std::pair<std::string, bool> {
    lookups++;
    if (s == "peer(abcd\u2026wxyz)") return {"[ShortKey]", true};
    return {"", false};
  });
  const auto& d = l->DeviceLogger();
  Log(d.verbosef, "%v - Received handshake response", {"peer(abcd\u2026wxyz)"});
  Log(d.verbosef, "%v - Received handshake response", {"peer(abcd\u2026wxyz)"});
  EXPECT_EQ(lookups, 1);
  // Not a peer text (no closing parenthesis): not looked up.
  Log(d.verbosef, "%v sent", {"peer(abcd"});
  EXPECT_EQ(lookups, 1);
  // Unknown peer: looked up, left as it is.
  Log(d.verbosef, "%v sent", {"peer(zzzz\u2026zzzz)"});
  EXPECT_EQ(lookups, 2);
  l->Invalidate();
  Log(d.verbosef, "%v again", {"peer(abcd\u2026wxyz)"});
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "wg: [v2] [ShortKey] - Received handshake response",
                         "wg: [v2] [ShortKey] - Received handshake response",
                         "wg: [v2] peer(abcd sent",
                         "wg: [v2] peer(zzzz\u2026zzzz) sent",
                         "wg: [v2] [ShortKey] again",
                     }));
}

TEST(WglogTest, RawKnobPassesEverything) {
  envknob::Setenv("QV_DEBUG_RAW_WGLOG", "true");
  Capture c;
  int lookups = 0;
  auto l = NewLogger(c.Logf(), [&](std::string_view) -> std::pair<std::string, bool> {
    lookups++;
    return {"x", true};
  });
  envknob::Setenv("QV_DEBUG_RAW_WGLOG", "");
  Log(l->DeviceLogger().verbosef, "Routine: event worker - started %v", {"peer(a)"});
  EXPECT_EQ(c.lines, std::vector<std::string>{"wg: [v2] Routine: event worker - started peer(a)"});
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace halvern::wglog
