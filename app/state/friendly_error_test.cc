/*
 * Checks the mapping from failure texts to user texts through mapError and friendlyError, without
 * calling sanitizeInternalTerms directly. The first two tests are tables of input and expected
 * output, the first for fixed advice and the second for swapped names. The last test covers which
 * of the two error sources is used.
 */
#include "app/state/friendly_error.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velmora::state {
namespace {

// The inputs mix upper and lower case on purpose, since the advice patterns themselves are lower
// case and rely on mapError lowering the text first.
TEST(FriendlyErrorTest, KnownFailuresGetTheirAdviceInOrder) {
  const std::string signIn = "Sign-in expired. Try signing in again.";
  const std::string reach = "Couldn't reach the server. Check the control URL and your network.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tunnel Already Running; call Down first", "Already connecting \u2014 give it a moment."},
      {"auth failed: timeout", signIn},  // the sign-in group comes first
      {"403 Forbidden", signIn},
      {"key EXPIRED", signIn},
      {"request timed out", "Connection timed out. Check your network and try again."},
      {"dial: Timeout", "Connection timed out. Check your network and try again."},
      {"connection refused", reach},
      {"lookup x: no such host", reach},
      {"network is unreachable", reach},
      {"connectex: blocked", reach},
      {"invalid hostname \"a b\"", "Hostname can only contain letters, numbers, and dashes."},
      {"bad hostname", "Hostname can only contain letters, numbers, and dashes."},
      {"needs elevation", "This needs administrator access. Approve the prompt and try again."},
      {"controlURL is required",
       "No control server available. Sign in with a real account, or point velmora at your own control server."},
      {"control_url is required",
       "No control server available. Sign in with a real account, or point velmora at your own control server."},
      // "auth" only as a word of its own.
      {"oauth provider said no", "oauth provider said no"},
      {"author unknown", "author unknown"},
  };
  // The streamed text names the failing row, since every row shares this one line.
  for (const auto& [text, want] : cases) EXPECT_EQ(mapError(text), want) << text;
}

// These rows also pass the advice table first, so an input here must avoid its words: "nodekey
// expired" would return the sign-in advice and never reach the replacements.
TEST(FriendlyErrorTest, InternalTermsBecomeUserWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvhead container down", "control server down"},
      {"CorvHead said no", "control server said no"},
      {"corvane daemon stopped", "velmora service stopped"},
      {"corvane stopped", "velmora stopped"},
      {"wireguard handshake", "secure tunnel handshake"},
      {"wgengine reconfig", "tunnel engine reconfig"},
      {"qvnet port busy", "tunnel port busy"},
      {"halvern gone", "bridge gone"},
      {"magicsock rebind", "peer-to-peer transport rebind"},
      {"no zuzu home", "no relay server home"},
      {"Corvnet lost", "network lost"},
      {"bad preauth key", "bad one-time connect key"},
      {"bad PreAuthKey", "bad one-time connect key"},
      {"nodekey rotated", "device key rotated"},
      {"node key rotated", "device key rotated"},
      {"funnel off", "public tunnel off"},
      // Whole words only.
      {"mycorvnet and corvnets", "mycorvnet and corvnets"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mapError(text), want) << text;
}

// The two sources give different results, so each expectation shows which one was used. An empty
// string and nullopt must both fall through to the engine's text.
TEST(FriendlyErrorTest, TheControllersFailureComesBeforeTheEngines) {
  EXPECT_EQ(friendlyError(std::string("connection refused"), "wireguard down"),
            "Couldn't reach the server. Check the control URL and your network.");
  EXPECT_EQ(friendlyError(std::string(""), "wireguard down"), "secure tunnel down");
  EXPECT_EQ(friendlyError(std::nullopt, "wireguard down"), "secure tunnel down");
  EXPECT_EQ(friendlyError(std::string(""), ""), std::nullopt);
}

}  // namespace
}  // namespace velmora::state
