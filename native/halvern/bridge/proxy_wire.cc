#include "base/ascii.h"
#include "base/hex.h"
#include "halvern/bridge/proxy_wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/sprintf.h"
#include "net/netip/netip.h"

namespace halvern::bridge {
namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxLine = 8 << 10;
// Optional white space around header values and chunk sizes.
constexpr std::string_view kHeaderSpace = " \t";

Error WriteAll(netio::Conn& w, std::string_view s) {
  Result<size_t> n = w.Write(s);
  return n.ok() ? Error() : n.error();
}

}  // namespace

Error BufReader::Fill() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  std::string chunk(cap_, '\0');
  Result<size_t> n = c_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()));
  if (!n.ok()) return n.error();
  buf_.append(chunk.data(), *n);
  return {};
}

Result<uint8_t> BufReader::Peek() {
  if (pos_ == buf_.size()) HV_RETURN_IF_ERROR(Fill());
  return static_cast<uint8_t>(buf_[pos_]);
}

Result<uint8_t> BufReader::ReadByte() {
  HV_ASSIGN_OR_RETURN(uint8_t b, Peek());
  ++pos_;
  return b;
}

Error BufReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ == buf_.size()) {
      if (Error e = Fill()) return got > 0 && e == netio::ErrEOF() ? netio::ErrUnexpectedEOF() : e;
    }
    const size_t n = std::min(out.size() - got, buf_.size() - pos_);
    std::memcpy(out.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  return {};
}

Result<std::string> BufReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    if (pos_ == buf_.size()) {
      if (Error e = Fill()) return line.empty() ? e : netio::ErrUnexpectedEOF();
    }
    const size_t nl = buf_.find('\n', pos_);
    const size_t end = nl == std::string::npos ? buf_.size() : nl;
    line.append(buf_, pos_, end - pos_);
    if (line.size() > max) return Error::New("line too long");
    if (nl != std::string::npos) {
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    pos_ = buf_.size();
  }
}

Result<std::string> BufReader::ReadSome(size_t n) {
  if (pos_ == buf_.size()) HV_RETURN_IF_ERROR(Fill());
  const size_t k = std::min(n, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, k);
  pos_ += k;
  return out;
}

std::string BufReader::TakePending() {
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

std::string SocksReply(uint8_t code) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(code);
  r[3] = 0x01;
  return r;
}

Result<std::string> ReadSocks5(BufReader& r, netio::Conn& w) {
  uint8_t b = 0;
  {
    Result<uint8_t> v = r.ReadByte();
    if (!v.ok()) return Errorf("greeting read: %w", v.error());
    b = *v;
  }
  if (b != 0x05) return Errorf("greeting: unsupported SOCKS version 0x%02x", b);
  Result<uint8_t> nmethods = r.ReadByte();
  if (!nmethods.ok()) return Errorf("greeting nmethods: %w", nmethods.error());
  std::string methods(*nmethods, '\0');
  if (Error e = r.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(methods.data()), methods.size()))) {
    return Errorf("greeting methods: %w", e);
  }
  if (methods.find('\0') == std::string::npos) {
    if (Error e = WriteAll(w, std::string("\x05\xff", 2))) return Errorf("greeting reply: %w", e);
    return Error::New("no acceptable auth method");
  }
  if (Error e = WriteAll(w, std::string("\x05\x00", 2))) return Errorf("greeting reply: %w", e);

  uint8_t hdr[4];
  if (Error e = r.ReadFull(hdr)) return Errorf("request header: %w", e);
  if (hdr[0] != 0x05) return Errorf("request: bad version 0x%02x", hdr[0]);
  if (hdr[1] != 0x01) {
    (void)WriteAll(w, SocksReply(kSocksCommandNotSupported));
    return Errorf("unsupported SOCKS5 command 0x%02x", hdr[1]);
  }
  std::string host;
  switch (hdr[3]) {
    case 0x01: {
      uint8_t a[4];
      if (Error e = r.ReadFull(a)) return Errorf("ipv4 addr: %w", e);
      host = netip::Addr::From4({a[0], a[1], a[2], a[3]}).String();
      break;
    }
    case 0x03: {
      Result<uint8_t> len = r.ReadByte();
      if (!len.ok()) return Errorf("domain len: %w", len.error());
      host.assign(*len, '\0');
      if (Error e = r.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), host.size()))) {
        return Errorf("domain: %w", e);
      }
      break;
    }
    case 0x04: {
      std::array<uint8_t, 16> a;
      if (Error e = r.ReadFull(a)) return Errorf("ipv6 addr: %w", e);
      host = netip::Addr::From16(a).Unmap().String();
      break;
    }
    default:
      (void)WriteAll(w, SocksReply(kSocksAddrNotSupported));
      return Errorf("unknown ATYP 0x%02x", hdr[3]);
  }
  uint8_t p[2];
  if (Error e = r.ReadFull(p)) return Errorf("port: %w", e);
  const int port = (p[0] << 8) | p[1];
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string HTTPHead::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (ascii::EqualFold(k, name)) return v;
  }
  return "";
}

Result<HTTPHead> ParseRequestHead(std::string_view text) {
  HTTPHead h;
  size_t pos = text.find("\r\n");
  std::string_view line = text.substr(0, pos);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error::New("malformed request line");
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  if (h.method.empty() || h.target.empty() || !h.version.starts_with("HTTP/1.")) {
    return Error::New("malformed request line");
  }
  while (pos != std::string_view::npos) {
    text = text.substr(pos + 2);
    pos = text.find("\r\n");
    line = text.substr(0, pos);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error::New("malformed header line");
    h.fields.emplace_back(std::string(line.substr(0, colon)),
                          std::string(ascii::Trim(line.substr(colon + 1), kHeaderSpace)));
  }
  return h;
}

Result<HTTPHead> ReadRequestHead(BufReader& r) {
  std::string text;
  for (;;) {
    HV_ASSIGN_OR_RETURN(std::string line, r.ReadLine(kMaxLine));
    if (line.empty()) {
      if (text.empty()) continue;  // stray blank lines before a request
      break;
    }
    text += line;
    text += "\r\n";
    if (text.size() > kMaxHead) return Error::New("request head too large");
  }
  text.resize(text.size() - 2);
  return ParseRequestHead(text);
}

Result<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return Error::New("not a proxy request");
  const std::string_view scheme = target.substr(0, scheme_end);
  if (ascii::EqualFold(scheme, "https")) return Error::New("https targets go through CONNECT");
  if (!ascii::EqualFold(scheme, "http")) return Errorf("unsupported scheme %q", scheme);
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return Error::New("missing Host");
  AbsoluteTarget t;
  t.hostport = WithDefaultPort(authority);
  if (slash == std::string_view::npos) {
    t.origin = "/";
  } else {
    std::string_view o = rest.substr(slash);
    if (const size_t hash = o.find('#'); hash != std::string_view::npos) o = o.substr(0, hash);
    t.origin = o.empty() || o[0] != '/' ? "/" + std::string(o) : std::string(o);
  }
  return t;
}

std::string WithDefaultPort(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      return std::string(authority);
    }
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1)) + ":80";
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::string(authority) + ":80";
  if (authority.find(':') != colon) return "[" + std::string(authority) + "]:80";  // bare IPv6
  if (colon + 1 == authority.size()) return std::string(authority) + "80";
  return std::string(authority);
}

Error CopyRequestBody(const HTTPHead& h, BufReader& r, netio::Conn& w) {
  const std::string te = h.Get("Transfer-Encoding");
  if (!te.empty()) {
    if (!ascii::EqualFold(ascii::Trim(te, kHeaderSpace), "chunked")) return Error::New("unsupported transfer encoding");
    for (;;) {
      HV_ASSIGN_OR_RETURN(std::string size_line, r.ReadLine(kMaxLine));
      HV_RETURN_IF_ERROR(WriteAll(w, size_line + "\r\n"));
      const std::string_view hex = ascii::Trim(std::string_view(size_line).substr(0, size_line.find(';')), kHeaderSpace);
      if (hex.empty() || hex.size() > 15) return Error::New("bad chunk size");
      uint64_t n = 0;
      for (char c : hex) {
        const int digit = HexValue(c);
        if (digit < 0) return Error::New("bad chunk size");
        n = n * 16 + static_cast<uint64_t>(digit);
      }
      if (n == 0) {
        for (;;) {  // trailers, up to the empty line
          HV_ASSIGN_OR_RETURN(std::string t, r.ReadLine(kMaxLine));
          HV_RETURN_IF_ERROR(WriteAll(w, t + "\r\n"));
          if (t.empty()) return {};
        }
      }
      uint64_t left = n + 2;  // data and its CRLF
      while (left > 0) {
        HV_ASSIGN_OR_RETURN(std::string part, r.ReadSome(static_cast<size_t>(std::min<uint64_t>(left, 65536))));
        HV_RETURN_IF_ERROR(WriteAll(w, part));
        left -= part.size();
      }
    }
  }
  const std::string cl = h.Get("Content-Length");
  if (cl.empty()) return {};
  uint64_t left = 0;
  for (char c : ascii::Trim(cl, kHeaderSpace)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || left > (uint64_t{1} << 50)) {
      return Error::New("bad Content-Length");
    }
    left = left * 10 + static_cast<uint64_t>(c - '0');
  }
  while (left > 0) {
    HV_ASSIGN_OR_RETURN(std::string part, r.ReadSome(static_cast<size_t>(std::min<uint64_t>(left, 65536))));
    HV_RETURN_IF_ERROR(WriteAll(w, part));
    left -= part.size();
  }
  return {};
}

std::string HTTPReply(int code, std::string_view reason, std::string_view body) {
  return Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s", code, reason, static_cast<int64_t>(body.size()),
                 body);
}

}  // namespace halvern::bridge
