/*
 * Turns a raw failure text into one sentence for the user. The lower-cased text is tried against
 * an ordered table of patterns, and the first match gives a fixed advice that replaces the text
 * entirely. A text that matches nothing keeps its own words and only has internal names swapped;
 * that step works on the text as it came, so its capitals survive. Both tables are function-local
 * statics, built on first use and then shared by later calls.
 */
#include "app/state/friendly_error.h"

#include <QRegularExpression>
#include <QString>
#include <array>
#include <utility>
#include <vector>

namespace velmora::state {
namespace {

// The pattern has no case option, so it must be written in lower case to match. The text points to
// a string literal, which outlives the table.
struct Advice {
  QRegularExpression pattern;  // matched in the lower-cased text
  const char* text;
};

// Tried in order; the first group with a match wins. "auth" counts only as
// a word of its own: "oauth" or "author" are other failures than an
// expired sign-in.
const std::vector<Advice>& AdviceTable() {
  // Rows can overlap, so moving one changes results: "auth failed: timeout" fits the sign-in row
  // and the timeout row, and gets the sign-in advice because that row stands first.
  static const std::vector<Advice> table = {
      {QRegularExpression(QStringLiteral("already running")), "Already connecting \u2014 give it a moment."},
      {QRegularExpression(QStringLiteral("\\bauth\\b|forbidden|expired")), "Sign-in expired. Try signing in again."},
      {QRegularExpression(QStringLiteral("timed out|timeout")), "Connection timed out. Check your network and try again."},
      {QRegularExpression(QStringLiteral("refused|no such host|unreachable|connectex")),
       "Couldn't reach the server. Check the control URL and your network."},
      {QRegularExpression(QStringLiteral("invalid name|invalid hostname|bad hostname")),
       "Hostname can only contain letters, numbers, and dashes."},
      {QRegularExpression(QStringLiteral("elevation")), "This needs administrator access. Approve the prompt and try again."},
      {QRegularExpression(QStringLiteral("controlurl is required|control_url is required")),
       "No control server available. Sign in with a real account, or point velmora at your own control server."},
  };
  return table;
}

QRegularExpression Ci(const char* pattern) {
  return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::CaseInsensitiveOption);
}

}  // namespace

std::optional<std::string> friendlyError(const std::optional<std::string>& lastError, std::string_view statusError) {
  // An empty lastError counts as unset. The view borrows the caller's string and is used only
  // during this call; mapError returns a string of its own.
  const std::string_view source = lastError && !lastError->empty() ? std::string_view(*lastError) : statusError;
  if (source.empty()) return std::nullopt;
  return mapError(source);
}

std::string mapError(std::string_view text) {
  const QString lower = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
  for (const Advice& advice : AdviceTable()) {
    if (advice.pattern.match(lower).hasMatch()) return advice.text;
  }
  return sanitizeInternalTerms(text);
}

std::string sanitizeInternalTerms(std::string_view text) {
  // Two-word names come before their one-word forms.
  static const std::array<std::pair<QRegularExpression, QString>, 16> replacements = {{
      {Ci("\\bcorvhead container\\b"), QStringLiteral("control server")},
      {Ci("\\bcorvhead\\b"), QStringLiteral("control server")},
      {Ci("\\bcorvane daemon\\b"), QStringLiteral("velmora service")},
      {Ci("\\bcorvane\\b"), QStringLiteral("velmora")},
      {Ci("\\bwireguard\\b"), QStringLiteral("secure tunnel")},
      {Ci("\\bwgengine\\b"), QStringLiteral("tunnel engine")},
      {Ci("\\bqvnet\\b"), QStringLiteral("tunnel")},
      {Ci("\\bhalvern\\b"), QStringLiteral("bridge")},
      {Ci("\\bmagicsock\\b"), QStringLiteral("peer-to-peer transport")},
      {Ci("\\bZUZU\\b"), QStringLiteral("relay server")},
      {Ci("\\bcorvnet\\b"), QStringLiteral("network")},
      {Ci("\\bpreauth key\\b"), QStringLiteral("one-time connect key")},
      {Ci("\\bpreauthkey\\b"), QStringLiteral("one-time connect key")},
      {Ci("\\bnodekey\\b"), QStringLiteral("device key")},
      {Ci("\\bnode key\\b"), QStringLiteral("device key")},
      {Ci("\\bfunnel\\b"), QStringLiteral("public tunnel")},
  }};
  QString out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Each replacement runs on the result of those before it. With the one-word pattern first,
  // "corvhead container down" would end as "control server container down". A new replacement word
  // must not match a later pattern, or it is replaced again.
  for (const auto& [pattern, word] : replacements) out.replace(pattern, word);
  return out.toStdString();
}

}  // namespace velmora::state
