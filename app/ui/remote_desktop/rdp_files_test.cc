/*
 * Pins the .rdp text, the file names, the address patch and the write path on real files in a
 * temporary folder. The golden text serves both the builder test and the write test, so a changed
 * default setting must be changed there as well. The write test is one sequence: each step starts
 * from the file and ledger that the steps before it left behind.
 */
#include "app/ui/remote_desktop/rdp_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/state/rdp_connection_files.h"
#include "host/testing/temp_dir.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;

// The file an RDP client gets for 127.0.0.1:13390, as it must read.
constexpr char kGolden13390[] =
    "screen mode id:i:2\r\nuse multimon:i:0\r\nsession bpp:i:32\r\nsmart "
    "sizing:i:1\r\n"
    "dynamic "
    "resolution:i:1\r\nwinposstr:s:0,3,0,0,800,600\r\ncompression:i:"
    "1\r\nkeyboardhook:i:2\r\n"
    "audiocapturemode:i:0\r\nvideoplaybackmode:i:1\r\nconnection "
    "type:i:7\r\nnetworkautodetect:i:1\r\n"
    "bandwidthautodetect:i:1\r\ndisplayconnectionbar:i:"
    "1\r\nenableworkspacereconnect:i:1\r\n"
    "disable wallpaper:i:0\r\nallow font smoothing:i:1\r\nallow desktop "
    "composition:i:1\r\n"
    "disable full window drag:i:0\r\ndisable menu anims:i:0\r\ndisable "
    "themes:i:0\r\n"
    "disable cursor setting:i:0\r\nbitmapcachepersistenable:i:1\r\nfull "
    "address:s:127.0.0.1:13390\r\n"
    "audiomode:i:0\r\nredirectprinters:i:0\r\nredirectlocation:i:"
    "0\r\nredirectcomports:i:0\r\n"
    "redirectsmartcards:i:0\r\nredirectwebauthn:i:0\r\nredirectclipboard:i:"
    "1\r\nredirectposdevices:i:0\r\n"
    "autoreconnection enabled:i:1\r\nauthentication level:i:2\r\nprompt for "
    "credentials:i:1\r\n"
    "negotiate security layer:i:1\r\nremoteapplicationmode:i:0\r\nalternate "
    "shell:s:\r\n"
    "shell working "
    "directory:s:\r\ngatewayhostname:s:\r\ngatewayusagemethod:i:4\r\n"
    "gatewaycredentialssource:i:4\r\ngatewayprofileusagemethod:i:"
    "0\r\npromptcredentialonce:i:0\r\n"
    "gatewaybrokeringtype:i:0\r\nuse redirection server "
    "name:i:0\r\nrdgiskdcproxy:i:0\r\nkdcproxyname:s:\r\n"
    "drivestoredirect:s:\r\n";

// The exact comparison catches a changed order or line ending as well as a changed value. The
// count of LF characters proves that the last line is terminated too.
TEST(RdpFilesTest, TheDefaultFileByteForByte) {
  const std::string content = buildRdpContent("127.0.0.1:13390");
  EXPECT_EQ(content, kGolden13390);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 49);
}

// The cases cover replaced characters, a name that trims to nothing with and without an id, the
// cut from 61 to 60 characters, and non-ASCII text passing unchanged.
TEST(RdpFilesTest, FileNames) {
  const std::string sixtyOne(61, 'n');
  struct Case {
    std::string name, id, want;
  } cases[] = {
      {"web/db: prod?", "p1", "web_db_ prod_"},
      {"a\\b*c\"d<e>f|g\th", "p1", "a_b_c_d_e_f_g_h"},
      {" . .. ", "p1", "p1"},
      {"...", "", "peer"},
      {sixtyOne, "p1", std::string(60, 'n')},
      {"远程桌面", "p1", "远程桌面"},
  };
  for (const Case& c : cases) {
    // Only hostname and id are set, so displayName() has nothing but the hostname to draw the
    // expected names from.
    bridge::PeerInfo peer;
    peer.hostname = c.name;
    peer.id = c.id;
    EXPECT_EQ(rdpFileName(peer), c.want) << c.name;
  }
}

// The first case also shows that the key matches in any letter case and is written back in lower
// case. The second leaves a later address line alone, and the third has no line break to keep or
// add.
TEST(RdpFilesTest, PatchesTheFirstAddressLineKeepingTheLineEnds) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"a:i:1\r\nFull Address:S:127.0.0.1:1\r\nb:s:mine\r\n", "a:i:1\r\nfull address:s:127.0.0.1:2\r\nb:s:mine\r\n"},
      {"a:i:1\nfull address:s:127.0.0.1:1\nfull address:s:x\n",
       "a:i:1\nfull address:s:127.0.0.1:2\nfull address:s:x\n"},
      {"full address:s:old", "full address:s:127.0.0.1:2"},
      {"screen mode id:i:2\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(patchRdpAddress(c.text, "127.0.0.1:2"), c.want) << c.text;
}

// The fallback given to value_or is in each check a different outcome from the expected one, so an
// error result fails the check instead of passing by accident.
TEST(RdpFilesTest, WritesFreshPatchesAndLeavesAnUnchangedFile) {
  hosttest::TempDir tmp("rdp-write");
  const fs::path folder = tmp / "RemoteDesktop";
  const fs::path path = folder / "pc.rdp";
  // The RemoteDesktop folder does not exist yet, so this call also proves that writeRdpFile
  // creates it.
  ASSERT_EQ(writeRdpFile(path, "127.0.0.1:13390").value_or(RdpWrite::kUntouched), RdpWrite::kFresh);
  EXPECT_EQ(hosttest::ReadFile(path), kGolden13390);
  EXPECT_EQ(hosttest::ReadFile(folder / state::kWrittenLedger), "pc.rdp\n");
  // Same address again: the patched text equals the file, so nothing is written.
  EXPECT_EQ(writeRdpFile(path, "127.0.0.1:13390").value_or(RdpWrite::kFresh), RdpWrite::kUntouched);

  // Stands for a file edited by the user, with LF line ends and a setting of its own; both must
  // survive the patch.
  std::ofstream(path, std::ios::binary) << "full address:s:127.0.0.1:1\nusername:s:ada\n";
  EXPECT_EQ(writeRdpFile(path, "127.0.0.1:13390").value_or(RdpWrite::kFresh), RdpWrite::kPatched);
  EXPECT_EQ(hosttest::ReadFile(path), "full address:s:127.0.0.1:13390\nusername:s:ada\n");

  std::ofstream(path, std::ios::binary) << "username:s:ada\n";
  EXPECT_EQ(writeRdpFile(path, "127.0.0.1:13390").value_or(RdpWrite::kUntouched), RdpWrite::kFresh);
  EXPECT_EQ(hosttest::ReadFile(path), kGolden13390) << "no address line: rewritten whole";

  // A user's own file that is patched does not become ours.
  std::ofstream(folder / "mine.rdp", std::ios::binary) << "full address:s:127.0.0.1:1\n";
  ASSERT_TRUE(writeRdpFile(folder / "mine.rdp", "127.0.0.1:5").ok());
  // Still a single entry, although pc.rdp was written whole twice: recording a name again adds no
  // second line.
  EXPECT_EQ(hosttest::ReadFile(folder / state::kWrittenLedger), "pc.rdp\n");

  // A directory at the target path cannot be replaced by a file, so the caller must get an error
  // rather than an outcome.
  fs::create_directory(folder / "dir.rdp");
  EXPECT_FALSE(writeRdpFile(folder / "dir.rdp", "127.0.0.1:5").ok());
}

}  // namespace
}  // namespace velmora::remote_desktop
