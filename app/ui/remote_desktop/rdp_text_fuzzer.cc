// Feeds arbitrary text to the readers and rewriters of .rdp files, forward
// entries, Remmina's profiles and the viewer's node names: none
// may crash, and a rewrite must keep what it promises.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/state/prefs_records.h"
#include "app/state/rdp_connection_files.h"
#include "app/ui/desk/desk_stats_panel.h"
#include "app/ui/remote_desktop/rdp_bookmark.h"
#include "app/ui/remote_desktop/rdp_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto port = state::parseRdpAddressPort(text); port && (*port < 1 || *port > 65535)) std::abort();

  // After either rewrite the file points at the new address.
  if (const auto all = state::rewriteRdpAddressLines(text, "127.0.0.1:4242")) {
    if (state::parseRdpAddressPort(*all) != 4242) std::abort();
  }
  if (const auto first = remote_desktop::patchRdpAddress(text, "127.0.0.1:4242")) {
    if (state::parseRdpAddressPort(*first) != 4242) std::abort();
  }

  if (const auto entry = state::parseRdpForwardEntry(text)) {
    if (state::parseRdpForwardEntry(*entry) != entry) std::abort();  // canonical is stable
  }
  (void)state::parseRdpForward(text);
  if (const auto saved = remote_desktop::parseRemminaProfile(text); saved && saved->address.empty()) std::abort();
  (void)desk::shortDeskStatsNode(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return 0;
}
