#include "app/ui/remote_desktop/rdp_bookmark.h"

#include <filesystem>

#include "app/util/logger.h"

namespace velmora::remote_desktop {
namespace {

using util::Log;

constexpr char kClientId[] = "com.microsoft.rdc.macos";

}  // namespace

std::optional<std::string> rdpBookmarkStore(const std::string& home) {
  if (home.empty()) return std::nullopt;
  const std::string path = home + "/Library/Containers/" + kClientId + "/Data/Library/Application Support/" +
                           kClientId + "/com.microsoft.rdc.application-data.sqlite";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

std::string rdpBookmarkQuery(std::string_view address) {
  std::string quoted;
  for (const char c : address) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return "select '#' || coalesce(ZFRIENDLYNAME, '') from ZBOOKMARKENTITY where "
         "ZHOSTNAME = '" +
         quoted + "' limit 1;";
}

std::optional<std::string> parseBookmarkQueryOutput(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with('#')) return std::nullopt;
  return std::string(line.substr(1));
}

util::Pending<std::optional<RdpBookmark>> findRdpBookmarkForPort(const BookmarkLookup& lookup, int port) {
  using Found = std::optional<RdpBookmark>;
  const std::optional<std::string> store = rdpBookmarkStore(lookup.home);
  if (!store) {
    Log().Info("rdp-bookmark: no saved-connection store");
    return util::Pending<Found>::Ready(Found());
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const QStringList arguments = {QString::fromStdString("file:" + *store + "?mode=ro"),
                                 QString::fromStdString(rdpBookmarkQuery(address))};
  return lookup.launcher.run(lookup.program, arguments, kBookmarkQueryLimit)
      .Then([address](const halvern::Result<ProgramOutcome>& ran) -> Found {
        if (!ran.ok() || ran->exitCode != 0) {
          if (!ran.ok()) Log().Warning("rdp-bookmark: sqlite3 did not answer: " + ran.error().Message());
          Log().Warning("rdp-bookmark: query failed (exit=" +
                        (ran.ok() ? std::to_string(ran->exitCode) : std::string("spawn-failed")) +
                        ", stderr=" + (ran.ok() ? ran->err.toStdString() : std::string()) + ")");
          return std::nullopt;
        }
        const std::optional<std::string> name = parseBookmarkQueryOutput(ran->out.toStdString());
        if (!name) {
          Log().Info("rdp-bookmark: no saved bookmark for " + address);
          return std::nullopt;
        }
        Log().Info("rdp-bookmark: found bookmark for " + address +
                   " (name=" + (name->empty() ? std::string("<unnamed>") : "\"" + *name + "\"") + ")");
        return RdpBookmark{address, *name};
      });
}

}  // namespace velmora::remote_desktop
