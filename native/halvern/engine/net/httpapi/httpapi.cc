/*
 * Implements the helpers behind the request and response types: in-memory bodies, URL escaping,
 * header storage, query lookup and a recording writer. Header methods pass each name through
 * CanonicalHeaderKey before touching the map, so a value stored under one spelling is found under
 * another. Query lookup decodes one pair at a time straight from the raw query and caches nothing.
 * On the response side the header must be filled in before the status is written, since the
 * recorder copies it at that moment.
 */
#include "net/httpapi/httpapi.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "base/hex.h"
#include "base/percent.h"
#include "base/sprintf.h"

namespace halvern::httpapi {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Query-component decoding; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  // A literal "+" is a space; an escaped one ("%2B") stays a plus, so the
  // swap comes before the escapes are decoded.
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  Result<std::string> out = PercentDecode(spaced);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes from
// 0x80 up would be as signed chars. '%' is not kept, so escaping twice changes the text: "%41"
// becomes "%2541".
bool PathSegmentKeeps(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

class EmptyBody final : public Body {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return netio::ErrEOF(); }
  halvern::Error Close() override { return halvern::Error(); }
};

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return netio::ErrEOF();
    // Capping n at what is left keeps pos_ from passing the size, which the equality test above
    // relies on. Five bytes read through a 3-byte buffer come out as 3, then 2, then ErrEOF.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  halvern::Error Close() override { return halvern::Error(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

// The shared pointer is allocated once and never freed, so it stays valid even for code that runs
// during static destruction.
std::shared_ptr<Body> NoBody() {
  // Stateless, so every request without a body shares one.
  static const std::shared_ptr<Body>& empty = *new std::shared_ptr<Body>(std::make_shared<EmptyBody>());
  return empty;
}

std::unique_ptr<Body> StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

std::string PathEscape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (PathSegmentKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: '/' is 0x2F and gives "%2F".
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view segment) { return PercentDecode(segment); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // One disallowed character leaves the entire name as it came, so lookups of such a name do
    // depend on letter case.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is handled, so it applies to the next one: "WWW-authenticate" becomes
    // "Www-Authenticate".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  // SetValues can leave a field with an empty list, and front() on that would be undefined. Has
  // still reports such a field as present.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? std::vector<std::string>{} : it->second;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  fields_[CanonicalHeaderKey(name)] = std::move(values);
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

bool Header::Has(std::string_view name) const { return fields_.count(CanonicalHeaderKey(name)) != 0; }

std::string Request::FormValue(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves past this pair before any check, so each `continue` below still makes progress and the
    // loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    std::optional<std::string> v =
        eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    // A matching key whose value has a malformed escape is passed over, and the search goes on:
    // for key "a", "a=%zz&a=2" gives "2". A bare "a" counts as a match with an empty value.
    if (v) return *v;
  }
  return "";
}

const halvern::Error& ErrAbortHandler() {
  static const halvern::Error& e = *new halvern::Error(halvern::Error::New("net/http: abort Handler"));
  return e;
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  // A length set earlier would describe a different body from the message written here. All header
  // changes come before WriteHeader, after which they no longer count.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(msg) + "\n");
}

void ResponseRecorder::WriteHeader(int code) {
  if (wrote_header_) return;
  wrote_header_ = true;
  code_ = code;
  sent_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  // Even an empty write fixes the status at 200 and freezes the header, so a later
  // WriteHeader(404) is ignored.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

}  // namespace halvern::httpapi
