/*
 * Supplies the two SSDP search datagrams and turns raw answers into a short, ordered list of
 * devices. A datagram can be screened with a plain substring test, then parsed into a record of
 * three headers; the gathered records are finally sorted and thinned of neighbouring repeats. No
 * function here does I/O or keeps state between calls. Parsed fields are copied into the record,
 * so it may outlive the datagram's buffer.
 */
#include "net/portmapper/upnp_disco.h"

#include <algorithm>

#include "base/ascii.h"

namespace halvern::portmapper {
namespace {

constexpr std::string_view kGeneralSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: ssdp:all\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";
constexpr std::string_view kGatewaySearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";

// Blanks around a line split at '\n', with the CR it may end in.
std::string_view TrimDiscoLine(std::string_view s) { return ascii::TrimRight(ascii::TrimLeft(s, " \t"), " \t\r"); }

// "HTTP/1.x NNN ..." with a three-digit status.
bool ValidStatusLine(std::string_view line) {
  // The length test comes first because the fixed indexes below reach line[11]. "HTTP/1.1 200" is
  // exactly 12 characters, with the blank at 8 and the status digits at 9 to 11.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  for (size_t i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.size() == 12 || line[12] == ' ';
}

}  // namespace

std::string_view UPnPGeneralSearch() { return kGeneralSearch; }
std::string_view UPnPGatewaySearch() { return kGatewaySearch; }

bool MentionsInternetGatewayDevice(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // The match is case-sensitive and needs both colons, as in the ST line of kGatewaySearch.
  return s.find(":InternetGatewayDevice:") != std::string_view::npos;
}

Result<uPnPDiscoResponse> ParseUPnPDiscoResponse(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return Error::New("malformed HTTP response: no status line");
  if (!ValidStatusLine(TrimDiscoLine(s.substr(0, eol)))) return Error::New("malformed HTTP response: status line");
  s.remove_prefix(eol + 1);
  uPnPDiscoResponse r;
  while (!s.empty()) {
    eol = s.find('\n');
    if (eol == std::string_view::npos) return Error::New("malformed HTTP response: unterminated header");
    std::string_view line = TrimDiscoLine(s.substr(0, eol));
    s.remove_prefix(eol + 1);
    // The blank line is the only successful exit. Anything after it is ignored, and a header that
    // was absent leaves its field empty.
    if (line.empty()) return r;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error::New("malformed HTTP response: header without colon");
    }
    std::string_view name = line.substr(0, colon), value = TrimDiscoLine(line.substr(colon + 1));
    // The first non-empty value wins, so a repeated header can't replace it.
    if (ascii::EqualFold(name, "Location") && r.Location.empty()) r.Location = value;
    if (ascii::EqualFold(name, "Server") && r.Server.empty()) r.Server = value;
    if (ascii::EqualFold(name, "USN") && r.USN.empty()) r.USN = value;
  }
  return Error::New("malformed HTTP response: unexpected EOF");
}

std::vector<uPnPDiscoResponse> ProcessUPnPResponses(std::vector<uPnPDiscoResponse> metas) {
  // Comparing all three fields makes the result independent of arrival order. With descending USN,
  // one ending in ":2" comes ahead of the same text ending in ":1".
  std::sort(metas.begin(), metas.end(), [](const uPnPDiscoResponse& a, const uPnPDiscoResponse& b) {
    if (a.USN != b.USN) return a.USN > b.USN;
    if (a.Location != b.Location) return a.Location < b.Location;
    return a.Server < b.Server;
  });
  std::vector<uPnPDiscoResponse> out;
  for (auto& m : metas) {
    // Only the last kept answer is compared, so equal Location and Server pairs separated by a
    // different answer both stay.
    if (!out.empty() && out.back().Location == m.Location && out.back().Server == m.Server) continue;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace halvern::portmapper

namespace halvern {

void Formatter<portmapper::uPnPDiscoResponse>::Format(std::string& out, const portmapper::uPnPDiscoResponse& r,
                                                      const FormatSpec& spec) {
  out += Sprintf(spec.plus_v ? "{Location:%s Server:%s USN:%s}" : "{%s %s %s}", r.Location, r.Server, r.USN);
}

}  // namespace halvern
