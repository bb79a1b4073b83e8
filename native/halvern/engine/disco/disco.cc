#include "disco/disco.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "corvcfg/zuzu.h"
#include "types/key/util.h"

namespace halvern::disco {

TxID NewTxID() {
  TxID tx;
  key::rand(tx);
  return tx;
}

namespace {

constexpr size_t kAddrPortLen = 18;
constexpr size_t kBindCommonLen = 4 + 4 + kKeyLen + 32;
constexpr size_t kRelayEndpointFixedLen = 3 * kKeyLen + 8 + 4 + 8 + 8;
constexpr size_t kAllocateRequestLen = 2 * kKeyLen + 4;

const Error& ErrShortMessage() {
  static const Error& e = *new Error(Error::New("short message"));
  return e;
}

// Fills a region of the output buffer grown once to the message's size.
class Writer {
 public:
  Writer(std::vector<uint8_t>& out, MessageType type, size_t body_len) : out_(out), pos_(out.size()) {
    out_.resize(pos_ + 2 + body_len);
    out_[pos_++] = type;
    out_[pos_++] = 0;  // version
  }
  void U16(uint16_t v) { Int(v, 2); }
  void U32(uint32_t v) { Int(v, 4); }
  void U64(uint64_t v) { Int(v, 8); }
  void Bytes(std::span<const uint8_t> b) {
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ += b.size();
  }
  void AddrPort(const netip::AddrPort& ap) {
    Bytes(ap.addr().As16());
    U16(ap.port());
  }
  void Skip(size_t n) { pos_ += n; }

 private:
  void Int(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t>& out_;
  size_t pos_;
};

// Reads fields whose presence the caller has already checked.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
  uint64_t U64() { return Int(8); }
  std::span<const uint8_t> Bytes(size_t n) {
    auto s = b_.first(n);
    b_ = b_.subspan(n);
    return s;
  }
  template <size_t N>
  std::array<uint8_t, N> Array() {
    std::array<uint8_t, N> a;
    auto s = Bytes(N);
    std::copy(s.begin(), s.end(), a.begin());
    return a;
  }
  key::DiscoPublic Disco() { return key::DiscoPublicFromRaw32(Bytes(kKeyLen)); }
  netip::AddrPort AddrPort() {
    const netip::Addr ip = netip::Addr::From16(Array<16>()).Unmap();
    return netip::AddrPort(ip, U16());
  }
  size_t size() const { return b_.size(); }

 private:
  uint64_t Int(int n) {
    uint64_t v = 0;
    for (uint8_t byte : Bytes(static_cast<size_t>(n))) v = v << 8 | byte;
    return v;
  }
  std::span<const uint8_t> b_;
};

void Encode(Writer& w, const BindUDPRelayEndpointCommon& m) {
  w.U32(m.VNI);
  w.U32(m.Generation);
  w.Bytes(m.RemoteKey.Raw32());
  w.Bytes(m.Challenge);
}

BindUDPRelayEndpointCommon DecodeBindCommon(Reader& r) {
  BindUDPRelayEndpointCommon m;
  m.VNI = r.U32();
  m.Generation = r.U32();
  m.RemoteKey = r.Disco();
  m.Challenge = r.Array<32>();
  return m;
}

size_t EncodedLen(const UDPRelayEndpoint& e) { return kRelayEndpointFixedLen + kAddrPortLen * e.AddrPorts.size(); }

void Encode(Writer& w, const UDPRelayEndpoint& e) {
  w.Bytes(e.ServerDisco.Raw32());
  w.Bytes(e.ClientDisco[0].Raw32());
  w.Bytes(e.ClientDisco[1].Raw32());
  w.U64(e.LamportID);
  w.U32(e.VNI);
  w.U64(static_cast<uint64_t>(e.BindLifetime.count()));
  w.U64(static_cast<uint64_t>(e.SteadyStateLifetime.count()));
  for (const auto& ap : e.AddrPorts) w.AddrPort(ap);
}

// At least one address must follow the fixed part.
Result<UDPRelayEndpoint> DecodeRelayEndpoint(Reader& r) {
  if (r.size() < kRelayEndpointFixedLen + kAddrPortLen || (r.size() - kRelayEndpointFixedLen) % kAddrPortLen != 0) {
    return ErrShortMessage();
  }
  UDPRelayEndpoint e;
  e.ServerDisco = r.Disco();
  e.ClientDisco[0] = r.Disco();
  e.ClientDisco[1] = r.Disco();
  e.LamportID = r.U64();
  e.VNI = r.U32();
  e.BindLifetime = Duration(static_cast<int64_t>(r.U64()));
  e.SteadyStateLifetime = Duration(static_cast<int64_t>(r.U64()));
  while (r.size() > 0) e.AddrPorts.push_back(r.AddrPort());
  return e;
}

template <typename T>
void AppendBind(std::vector<uint8_t>& out, MessageType type, const T& m) {
  Writer w(out, type, kBindCommonLen);
  Encode(w, m);
}

Result<Message> ParsePing(Reader& r) {
  if (r.size() < kTxLen) return ErrShortMessage();
  Ping p;
  p.TxID = r.Array<kTxLen>();
  p.Padding = static_cast<int>(r.size());
  if (r.size() >= kKeyLen) {
    auto k = r.Bytes(kKeyLen);
    if (std::any_of(k.begin(), k.end(), [](uint8_t b) { return b != 0; })) {
      p.NodeKey = key::NodePublicFromRaw32(k);
      p.Padding -= static_cast<int>(kKeyLen);
    }
  }
  return Message(p);
}

Result<Message> ParsePong(Reader& r) {
  if (r.size() < kTxLen + kAddrPortLen) return ErrShortMessage();
  Pong p;
  p.TxID = r.Array<kTxLen>();
  p.Src = r.AddrPort();
  return Message(p);
}

Result<Message> ParseCallMeMaybe(uint8_t version, Reader& r) {
  CallMeMaybe m;
  if (version != 0 || r.size() == 0 || r.size() % kAddrPortLen != 0) return Message(m);
  while (r.size() > 0) m.MyNumber.push_back(r.AddrPort());
  return Message(m);
}

template <typename T>
Result<Message> ParseBind(Reader& r) {
  if (r.size() < kBindCommonLen) return ErrShortMessage();
  T m;
  static_cast<BindUDPRelayEndpointCommon&>(m) = DecodeBindCommon(r);
  return Message(m);
}

Result<Message> ParseCallMeMaybeVia(uint8_t version, Reader& r) {
  CallMeMaybeVia m;
  if (version != 0) return Message(m);
  HV_ASSIGN_OR_RETURN(static_cast<UDPRelayEndpoint&>(m), DecodeRelayEndpoint(r));
  return Message(m);
}

Result<Message> ParseAllocateRequest(uint8_t version, Reader& r) {
  AllocateUDPRelayEndpointRequest m;
  if (version != 0) return Message(m);
  if (r.size() < kAllocateRequestLen) return ErrShortMessage();
  m.ClientDisco[0] = r.Disco();
  m.ClientDisco[1] = r.Disco();
  m.Generation = r.U32();
  return Message(m);
}

Result<Message> ParseAllocateResponse(uint8_t version, Reader& r) {
  AllocateUDPRelayEndpointResponse m;
  if (version != 0) return Message(m);
  if (r.size() < 4) return ErrShortMessage();
  m.Generation = r.U32();
  HV_ASSIGN_OR_RETURN(m.Endpoint, DecodeRelayEndpoint(r));
  return Message(m);
}

std::string TxPrefix(const TxID& tx) { return Sprintf("%x", std::string(tx.begin(), tx.begin() + 6)); }

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void AppendMarshal(std::vector<uint8_t>& out, const Message& m) {
  std::visit(
      Overload{
          [&](const Ping& p) {
            const bool with_key = !p.NodeKey.IsZero();
            const size_t padding = static_cast<size_t>(std::max(p.Padding, 0));
            Writer w(out, kTypePing, kTxLen + (with_key ? kKeyLen : 0) + padding);
            w.Bytes(p.TxID);
            if (with_key) w.Bytes(p.NodeKey.Raw32());
          },
          [&](const Pong& p) {
            Writer w(out, kTypePong, kTxLen + kAddrPortLen);
            w.Bytes(p.TxID);
            w.AddrPort(p.Src);
          },
          [&](const CallMeMaybe& c) {
            Writer w(out, kTypeCallMeMaybe, kAddrPortLen * c.MyNumber.size());
            for (const auto& ap : c.MyNumber) w.AddrPort(ap);
          },
          [&](const BindUDPRelayEndpoint& b) { AppendBind(out, kTypeBindUDPRelayEndpoint, b); },
          [&](const BindUDPRelayEndpointChallenge& b) { AppendBind(out, kTypeBindUDPRelayEndpointChallenge, b); },
          [&](const BindUDPRelayEndpointAnswer& b) { AppendBind(out, kTypeBindUDPRelayEndpointAnswer, b); },
          [&](const CallMeMaybeVia& v) {
            Writer w(out, kTypeCallMeMaybeVia, EncodedLen(v));
            Encode(w, v);
          },
          [&](const AllocateUDPRelayEndpointRequest& a) {
            Writer w(out, kTypeAllocateUDPRelayEndpointRequest, kAllocateRequestLen);
            w.Bytes(a.ClientDisco[0].Raw32());
            w.Bytes(a.ClientDisco[1].Raw32());
            w.U32(a.Generation);
          },
          [&](const AllocateUDPRelayEndpointResponse& a) {
            Writer w(out, kTypeAllocateUDPRelayEndpointResponse, 4 + EncodedLen(a.Endpoint));
            w.U32(a.Generation);
            Encode(w, a.Endpoint);
          },
      },
      m);
}

std::vector<uint8_t> Marshal(const Message& m) {
  std::vector<uint8_t> out;
  AppendMarshal(out, m);
  return out;
}

Result<Message> Parse(std::span<const uint8_t> plaintext) {
  if (plaintext.size() < 2) return ErrShortMessage();
  const uint8_t type = plaintext[0];
  const uint8_t version = plaintext[1];
  Reader r(plaintext.subspan(2));
  switch (type) {
    case kTypePing: return ParsePing(r);
    case kTypePong: return ParsePong(r);
    case kTypeCallMeMaybe: return ParseCallMeMaybe(version, r);
    case kTypeBindUDPRelayEndpoint: return ParseBind<BindUDPRelayEndpoint>(r);
    case kTypeBindUDPRelayEndpointChallenge: return ParseBind<BindUDPRelayEndpointChallenge>(r);
    case kTypeBindUDPRelayEndpointAnswer: return ParseBind<BindUDPRelayEndpointAnswer>(r);
    case kTypeCallMeMaybeVia: return ParseCallMeMaybeVia(version, r);
    case kTypeAllocateUDPRelayEndpointRequest: return ParseAllocateRequest(version, r);
    case kTypeAllocateUDPRelayEndpointResponse: return ParseAllocateResponse(version, r);
    default: return Errorf("unknown message type 0x%02x", type);
  }
}

bool LooksLikeDiscoWrapper(std::span<const uint8_t> packet) {
  return packet.size() >= kHeaderLen && std::memcmp(packet.data(), kMagic.data(), kMagic.size()) == 0;
}

key::DiscoPublic Source(std::span<const uint8_t> packet) {
  return key::DiscoPublicFromRaw32(packet.subspan(kMagic.size(), kKeyLen));
}

std::vector<uint8_t> SealPacket(const key::DiscoPublic& sender, const key::DiscoShared& shared,
                                std::span<const uint8_t> plaintext) {
  const std::vector<uint8_t> box = shared.Seal(plaintext);
  std::vector<uint8_t> out(kHeaderLen + box.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::copy(sender.Raw32().begin(), sender.Raw32().end(), out.begin() + kMagic.size());
  std::copy(box.begin(), box.end(), out.begin() + kHeaderLen);
  return out;
}

std::optional<std::vector<uint8_t>> OpenPacket(const key::DiscoShared& shared, std::span<const uint8_t> packet) {
  if (!LooksLikeDiscoWrapper(packet)) return std::nullopt;
  return shared.Open(packet.subspan(kHeaderLen));
}

std::string MessageSummary(const Message& m) {
  return std::visit(
      Overload{
          [](const Ping& p) { return Sprintf("ping tx=%s padding=%v", TxPrefix(p.TxID), p.Padding); },
          [](const Pong& p) { return Sprintf("pong tx=%s", TxPrefix(p.TxID)); },
          [](const CallMeMaybe&) { return std::string("call-me-maybe"); },
          [](const CallMeMaybeVia&) { return std::string("call-me-maybe-via"); },
          [](const BindUDPRelayEndpoint&) { return std::string("bind-udp-relay-endpoint"); },
          [](const BindUDPRelayEndpointChallenge&) { return std::string("bind-udp-relay-endpoint-challenge"); },
          [](const BindUDPRelayEndpointAnswer&) { return std::string("bind-udp-relay-endpoint-answer"); },
          [](const AllocateUDPRelayEndpointRequest&) { return std::string("allocate-udp-relay-endpoint-request"); },
          [](const AllocateUDPRelayEndpointResponse&) { return std::string("allocate-udp-relay-endpoint-response"); },
      },
      m);
}

std::vector<uint8_t> ToPCAPFrame(const netip::AddrPort& src, const key::NodePublic& relay_node_src,
                                 std::span<const uint8_t> plaintext) {
  std::string addr;
  src.addr().AppendBytes(addr);
  addr += src.addr().Zone();
  std::vector<uint8_t> out;
  out.reserve(128);
  auto le16 = [&](size_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  out.push_back(src.addr() == corvcfg::ZuzuMagicIPAddr() ? 1 : 0);
  out.insert(out.end(), relay_node_src.Raw32().begin(), relay_node_src.Raw32().end());
  le16(src.port());
  le16(addr.size());
  out.insert(out.end(), addr.begin(), addr.end());
  le16(plaintext.size());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}

}  // namespace halvern::disco
