#include "corvcfg/filter.h"

#include <charconv>

#include "base/sprintf.h"
#include "types/wire/record.h"
#include "util/vizerror/vizerror.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;

constexpr auto kPortRangeFields = wire::Fields(HV_WIRE_FIELD(PortRange, First), HV_WIRE_FIELD(PortRange, Last));
HV_WIRE_DEFINE(PortRange, kPortRangeFields)

constexpr auto kNetPortRangeFields = wire::Fields(   //
    HV_WIRE_FIELD(NetPortRange, IP),                 //
    HV_WIRE_FIELD(NetPortRange, Bits, kOmitEmpty),   //
    HV_WIRE_FIELD(NetPortRange, Ports));
HV_WIRE_DEFINE(NetPortRange, kNetPortRangeFields)

constexpr auto kCapGrantFields = wire::Fields(     //
    HV_WIRE_FIELD(CapGrant, Dsts),                 //
    HV_WIRE_FIELD(CapGrant, Caps, kOmitEmpty),     //
    HV_WIRE_FIELD(CapGrant, CapMap, kOmitEmpty));
HV_WIRE_DEFINE(CapGrant, kCapGrantFields)

constexpr auto kFilterRuleFields = wire::Fields(       //
    HV_WIRE_FIELD(FilterRule, SrcIPs),                 //
    HV_WIRE_FIELD(FilterRule, SrcBits, kOmitEmpty),    //
    HV_WIRE_FIELD(FilterRule, DstPorts, kOmitEmpty),   //
    HV_WIRE_FIELD(FilterRule, IPProto, kOmitEmpty),    //
    HV_WIRE_FIELD(FilterRule, CapGrant, kOmitEmpty));
HV_WIRE_DEFINE(FilterRule, kFilterRuleFields)

std::string PortRange::String() const {
  if (First == Last) return std::to_string(First);
  if (*this == PortRangeAny) return "*";
  return Sprintf("%d-%d", First, Last);
}

std::string ProtoPortRange::String() const {
  if (Proto == 0 && Ports == PortRangeAny) return "*";
  std::string out;
  if (Proto != 0) out = ipproto::Proto(static_cast<uint8_t>(Proto)).MarshalText() + ":";
  return out + Ports.String();
}

std::string ProtoPortRange::MarshalText() const {
  if (Proto == 0 && Ports == PortRange{}) return "";
  return String();
}

namespace {

const Error& ErrEmptyString() {
  static const Error& err = *new Error(vizerror::New("empty string"));
  return err;
}

const Error& ErrEmptyProtocol() {
  static const Error& err = *new Error(vizerror::New("empty protocol"));
  return err;
}

// A port number 0..65535 written in decimal digits only.
bool ParsePort(std::string_view s, uint16_t* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Result<std::tuple<std::string, PortRange>> ParseHostPortRange(std::string_view hostport) {
  std::string s(hostport);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return vizerror::New("hostport must contain a colon (\":\")");
  std::string host = s.substr(0, colon);
  const std::string ports = s.substr(colon + 1);
  if (host.find(',') != std::string::npos) return vizerror::New("host cannot contain a comma (\",\")");
  if (ports == "*") return std::tuple<std::string, PortRange>(std::move(host), PortRangeAny);
  if (ports.empty()) return vizerror::Errorf("invalid port list: %s", Quote(ports));
  const size_t dash = ports.find('-');
  if (dash != std::string::npos && ports.find('-', dash + 1) != std::string::npos) {
    return vizerror::Errorf("port range %s: too many dashes(-)", Quote(ports));
  }
  PortRange pr;
  if (!ParsePort(std::string_view(ports).substr(0, dash), &pr.First)) {
    return vizerror::Errorf("port range %s: invalid first integer", Quote(ports));
  }
  pr.Last = pr.First;
  if (dash != std::string::npos && !ParsePort(std::string_view(ports).substr(dash + 1), &pr.Last)) {
    return vizerror::Errorf("port range %s: invalid last integer", Quote(ports));
  }
  if (pr.First == 0) return vizerror::Errorf("port range %s: first port must be >0, or use '*' for wildcard", Quote(ports));
  if (pr.Last < pr.First) return vizerror::Errorf("port range %s: last port must not be below the first", Quote(ports));
  return std::tuple<std::string, PortRange>(std::move(host), pr);
}

Error ProtoPortRange::UnmarshalText(std::string_view text) {
  if (text.empty()) return ErrEmptyString();
  if (text == "*") {
    *this = ProtoPortRange{0, PortRangeAny};
    return Error();
  }
  std::string full(text);
  if (full.find(':') == std::string::npos) full = "*:" + full;
  HV_ASSIGN_OR_RETURN(auto parsed, ParseHostPortRange(full));
  auto& [proto_text, ports] = parsed;
  if (proto_text.empty()) return ErrEmptyProtocol();
  int proto = 0;
  if (proto_text != "*") {
    ipproto::Proto p;
    HV_RETURN_IF_ERROR(p.UnmarshalText(proto_text));
    proto = p;
  }
  Proto = proto;
  Ports = ports;
  return Error();
}

}  // namespace halvern::corvcfg
