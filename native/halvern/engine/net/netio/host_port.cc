/*
 * Cuts an address at its last colon into host and port and takes the brackets off a bracketed
 * host. Both parts come back as plain text, possibly empty, with no check that the port is a
 * number.
 */
#include "net/netio/host_port.h"

#include "base/sprintf.h"

namespace halvern::netio {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", hostport, why); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hostport.substr(colon + 1);
  if (!hostport.empty() && hostport.front() == '[') {
    // In "[::1]:443" the bracket closes at 4 and the last colon is at 5, so the host is the 3
    // characters from 1. In "[::1]" the last colon lies inside the brackets, so the end of the
    // text is tested first.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || hostport.substr(end + 1).find(']') != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  } else {
    host = hostport.substr(0, colon);
    // "::1:80" leaves "::1" as host and is refused: without brackets nothing tells where an IPv6
    // address ends.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

}  // namespace halvern::netio
