/*
 * Turns plain values such as typed text, route lists, error texts and language tags into what the
 * settings widgets show, with no state but one compiled pattern. The legal bodies are put together
 * from translated strings with "## " and blank lines, and legalPieces takes the same form apart
 * again. Both sides must keep to these marks, or headings would show as paragraphs.
 */
#include "app/ui/settings/settings_rules.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velmora::settings {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool IsBuiltIn(const std::string& cidr) {
  return std::find(kBuiltInSuggestions.begin(), kBuiltInSuggestions.end(), cidr) != kBuiltInSuggestions.end();
}

// The array alternates heading and body, so even indexes get the "## " mark. The step of two
// relies on an even size.
QString JoinPieces(const QString& intro, const std::array<QString, 10>& sections) {
  QStringList pieces{intro};
  for (size_t i = 0; i < sections.size(); i += 2) pieces << "## " + sections[i] << sections[i + 1];
  return pieces.join("\n\n");
}

}  // namespace

std::optional<std::string> validateCidr(std::string_view text) {
  static const QRegularExpression kForm(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/(\d{1,2})$)");
  const QRegularExpressionMatch m =
      kForm.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed());
  if (!m.hasMatch()) return "format";
  for (int i = 1; i <= 4; ++i) {
    if (m.captured(i).toInt() > 255) return "octet";
  }
  if (m.captured(5).toInt() > 32) return "prefix";
  return std::nullopt;
}

std::optional<std::string> customCidrError(std::string_view text) {
  // Checked first because validateCidr would call a blank text "format".
  if (QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty()) return "required";
  return validateCidr(text);
}

// Every comparison with NaN is false, so without isnan such a width would get 2.
int chipCap(double windowWidth) { return std::isnan(windowWidth) || windowWidth >= 720 ? 4 : 2; }

std::vector<std::string> suggestedRoutes(const std::vector<std::string>& detected,
                                         const std::vector<std::string>& current, int cap) {
  // One place is kept for the custom chip. A cap of 1 or less leaves no room, and testing it
  // before the cast keeps a negative number from becoming a huge size_t.
  const size_t room = cap > 1 ? static_cast<size_t>(cap - 1) : 0;
  std::vector<std::string> out;
  for (const std::string& cidr : detected) {
    if (out.size() == room) break;
    if (!IsBuiltIn(cidr) && !Contains(current, cidr) && !Contains(out, cidr)) out.push_back(cidr);
  }
  for (const char* cidr : kBuiltInSuggestions) {
    if (out.size() == room) break;
    if (!Contains(current, cidr)) out.emplace_back(cidr);
  }
  return out;
}

std::string joinRoutes(const std::vector<std::string>& routes) {
  std::string out;
  for (const std::string& r : routes) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

QString publicAccessFailureText(const l10n::AppLocalizations& t, const QString& errorText) {
  constexpr int kMaxShown = 200;
  if (errorText.contains("SUBDOMAIN_TAKEN")) return t.publicAccessErrorSubdomainTaken();
  if (errorText.contains("SUBDOMAIN_INVALID")) {
    // Only this word is matched in either case; the codes themselves must be in capitals.
    return errorText.toLower().contains("reserved") ? t.publicAccessErrorSubdomainReserved()
                                                    : t.publicAccessErrorSubdomainInvalid();
  }
  if (errorText.contains("GATEWAY_DISABLED")) return t.publicAccessErrorGatewayDisabled();
  if (errorText.contains("INVALID_PORT")) return t.publicAccessErrorInvalidPort();
  if (errorText.size() <= kMaxShown) return errorText;
  return errorText.left(kMaxShown) + QChar(0x2026);
}

std::vector<LegalPiece> legalPieces(const QString& body) {
  std::vector<LegalPiece> out;
  // Three newlines in a row leave one at the start of the next piece, so the trim has to come
  // before the test for "## ".
  for (const QString& raw : body.split("\n\n")) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty()) continue;
    if (piece.startsWith("## ")) {
      out.push_back({true, piece.mid(3).trimmed()});
    } else {
      out.push_back({false, piece});
    }
  }
  return out;
}

QString termsBody(const l10n::AppLocalizations& t) {
  return JoinPieces(t.termsIntro(), {t.termsP1Heading(), t.termsP1Body(), t.termsP2Heading(), t.termsP2Body(),
                                     t.termsP3Heading(), t.termsP3Body(), t.termsP4Heading(), t.termsP4Body(),
                                     t.termsP5Heading(), t.termsP5Body()});
}

QString privacyBody(const l10n::AppLocalizations& t) {
  return JoinPieces(t.privacyIntro(),
                    {t.privacyP1Heading(), t.privacyP1Body(), t.privacyP2Heading(), t.privacyP2Body(),
                     t.privacyP3Heading(), t.privacyP3Body(), t.privacyP4Heading(), t.privacyP4Body(),
                     t.privacyP5Heading(), t.privacyP5Body()});
}

QString languageDisplayName(const l10n::AppLocalizations& t, const std::optional<std::string>& tag) {
  // Tags are compared exactly. A tag added to kLanguageTags needs a line here too, or the sheet
  // would show it as "Follow system".
  if (!tag) return t.languageFollowSystem();
  const std::string& v = *tag;
  if (v == "en") return t.languageEnglish();
  if (v == "zh") return t.languageChinese();
  if (v == "zh-Hant") return t.languageChineseTraditional();
  if (v == "ja") return t.languageJapanese();
  if (v == "ko") return t.languageKorean();
  if (v == "es") return t.languageSpanish();
  if (v == "de") return t.languageGerman();
  if (v == "fr") return t.languageFrench();
  if (v == "pt-BR") return t.languagePortugueseBrazil();
  return t.languageFollowSystem();
}

}  // namespace velmora::settings
