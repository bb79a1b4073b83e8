/*
 * Turns resolv.conf text into a Config, one line at a time. ParseFile checks the size, reads the
 * file whole and hands it to Parse, which cuts it at newlines and lets parseLine append to a local
 * Config. That Config is returned only when every line has passed, so a caller gets a complete
 * result or an error.
 */
#include "net/dns/resolvconffile/resolvconffile.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::resolvconffile {
namespace {

// Inclusive: a file of exactly 10240 bytes is still read.
constexpr int64_t kMaxFileBytes = 10 * 1024;
constexpr size_t kMaxLineBytes = 64 * 1024;

// The text after `keyword`, which must be followed by white space.
Result<std::string_view> argsOf(std::string_view line, std::string_view keyword) {
  // The caller has already matched the keyword, so the line is at least that long.
  std::string_view rest = line.substr(keyword.size());
  if (rest.empty() || !ascii::IsSpace(rest[0])) return Errorf("missing space after %q in %q", keyword, line);
  return ascii::TrimSpace(rest);
}

Error parseLine(std::string_view raw, Config& c) {
  // Without a '#', find gives npos and substr keeps the whole line.
  std::string_view line = ascii::TrimSpace(raw.substr(0, raw.find('#')));
  if (line.starts_with("nameserver")) {
    HV_ASSIGN_OR_RETURN(std::string_view arg, argsOf(line, "nameserver"));
    // The whole remainder must be one address, so two on a line fail.
    HV_ASSIGN_OR_RETURN(netip::Addr ip, netip::ParseAddr(arg));
    c.Nameservers.push_back(ip);
  } else if (line.starts_with("search")) {
    HV_ASSIGN_OR_RETURN(std::string_view args, argsOf(line, "search"));
    size_t at = 0;
    // Each turn takes one word and moves to the start of the next. With "a  b" the word ends at 1
    // and the next begins at 3, so repeated spaces make no empty words.
    while (at < args.size()) {
      const size_t end = args.find_first_of(" \t", at);
      std::string_view word = args.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? args.size() : args.find_first_not_of(" \t", end);
      if (at == std::string_view::npos) at = args.size();
      Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(word);
      if (!fqdn.ok()) return Errorf("parsing search domain %q in %q: %w", word, line, fqdn.error());
      c.SearchDomains.push_back(*fqdn);
    }
  }
  return Error();
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  Config c;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no newline left, npos makes this the rest of the text, so a last line needs no
    // terminator.
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLineBytes) return Errorf("resolv.conf line longer than %d bytes", kMaxLineBytes);
    HV_RETURN_IF_ERROR(parseLine(line, c));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return c;
}

Result<Config> ParseFile(const std::string& path) {
  struct stat st {};
  // The OS error itself, so that callers can tell a missing file.
  if (stat(path.c_str(), &st) != 0) return netio::ErrnoError("stat " + path, errno);
  // Checked before reading, so that an oversized file is never loaded.
  if (st.st_size > kMaxFileBytes) return Errorf("unexpectedly large %q file: %d bytes", path, st.st_size);
  std::ifstream f(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad() || !f.is_open()) return netio::ErrnoError("read " + path, errno);
  return Parse(text);
}

}  // namespace halvern::resolvconffile
