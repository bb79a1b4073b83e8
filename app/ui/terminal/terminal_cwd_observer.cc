/*
 * Runs a byte-wise state machine over shell output and turns a finished OSC 7 report into a
 * directory name. add() keeps the state and the partial body between calls, so a report may be cut
 * at any byte. At the terminator finish() clears both, has directoryOf() parse the body and runs
 * the callback if a directory came out. directoryOf() holds no state and gives up at the first
 * part that does not fit: control characters, scheme, escapes or an empty path.
 */
#include "app/ui/terminal/terminal_cwd_observer.h"

#include <QByteArray>
#include <QChar>
#include <QStringDecoder>
#include <cctype>
#include <string>

#include "base/percent.h"

namespace velmora::terminal {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// Strict UTF-8: none for malformed bytes, as a URI whose escapes decode to
// something that is not text is no path.
std::optional<QString> StrictUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// %XX escapes decoded; none for a stray "%" or a result that is not UTF-8.
std::optional<QString> DecodeTextEscapes(std::string_view in) {
  halvern::Result<std::string> bytes = halvern::PercentDecode(in);
  if (!bytes.ok()) return std::nullopt;
  return StrictUtf8(*bytes);
}

// A letter, then letters, digits, "+", "-" or ".", so "1ab" fails. The casts matter because the
// cctype functions are undefined for negative char values.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The shortest match is "/C:/"; "/C:" is left alone. The 0x80 bound is needed because isLetter()
// also accepts letters such as "é".
bool IsDriveLetterPath(const QString& p) {
  return p.size() >= 4 && p[0] == '/' && p[1].isLetter() && p[1].unicode() < 0x80 && p[2] == ':' && p[3] == '/';
}

}  // namespace

void TerminalCwdObserver::add(std::string_view bytes) {
  for (char b : bytes) {
    switch (state_) {
      case State::kGround:
        if (b == kEsc) state_ = State::kEscape;
        break;
      case State::kEscape:
        // A second ESC stays in this state, so ESC ESC ] still opens a body.
        if (b == ']') {
          body_.clear();
          state_ = State::kBody;
        } else if (b != kEsc) {
          state_ = State::kGround;
        }
        break;
      case State::kBody:
        if (b == kBel) {
          finish();
        } else if (b == kEsc) {
          state_ = State::kStringTerminator;
        } else if (body_.size() < kMaxBody) {
          body_ += b;
        } else {
          // The body already holds kMaxBody bytes and one more ordinary byte came. A cut path
          // would name a wrong directory, so the whole report is given up.
          body_.clear();
          state_ = State::kDiscard;
        }
        break;
      case State::kStringTerminator:
        if (b == kBel || b == '\\') {
          finish();
        } else if (b != kEsc) {
          // Not a terminator after all: the ESC and this byte are both left out and the body goes
          // on.
          state_ = State::kBody;
        }
        break;
      case State::kDiscard:
        if (b == kBel) {
          reset();
        } else if (b == kEsc) {
          state_ = State::kDiscardStringTerminator;
        }
        break;
      case State::kDiscardStringTerminator:
        if (b == kBel || b == '\\') {
          reset();
        } else if (b != kEsc) {
          state_ = State::kDiscard;
        }
        break;
    }
  }
}

void TerminalCwdObserver::reset() {
  body_.clear();
  state_ = State::kGround;
}

void TerminalCwdObserver::finish() {
  // Emptied and reset before the callback runs, so the observer is already in the ground state by
  // then.
  std::string body = std::move(body_);
  reset();
  if (auto dir = directoryOf(body); dir && on_cwd_) on_cwd_(*dir);
}

std::optional<QString> TerminalCwdObserver::directoryOf(std::string_view body) {
  if (body.size() < 3 || body.substr(0, 2) != "7;") return std::nullopt;
  const QString uri = QString::fromUtf8(body.data() + 2, static_cast<qsizetype>(body.size() - 2));
  for (QChar c : uri) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
  }
  const std::string text = uri.toStdString();
  const std::string_view rest(text);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !ValidScheme(rest.substr(0, colon))) return std::nullopt;
  if (QString::fromLatin1(rest.data(), static_cast<qsizetype>(colon)).compare("file", Qt::CaseInsensitive) != 0) {
    return std::nullopt;
  }
  std::string_view hier = rest.substr(colon + 1);
  hier = hier.substr(0, hier.find_first_of("?#"));
  std::string_view host_part;
  if (hier.substr(0, 2) == "//") {
    hier.remove_prefix(2);
    const size_t slash = hier.find('/');
    host_part = hier.substr(0, slash);
    hier = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
    // The authority's user part, if any, is not the machine's name.
    if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) host_part.remove_prefix(at + 1);
  }
  std::optional<QString> host = DecodeTextEscapes(host_part);
  std::optional<QString> path = DecodeTextEscapes(hier);
  if (!host || !path || path->isEmpty()) return std::nullopt;
  QString dir = *path;
  if (!host->isEmpty() && host->compare("localhost", Qt::CaseInsensitive) != 0) dir = "//" + host->toLower() + dir;
  if (IsDriveLetterPath(dir)) dir = dir.mid(1).replace('/', '\\');
  return dir;
}

}  // namespace velmora::terminal
