// File: app/ui/settings/settings_rules.h
//
// The decisions of the settings and features screens that need no widget:
// the custom-CIDR check, which network suggestions a routes section
// offers, the public access page's error texts, how a legal text splits
// into headings and paragraphs, and the languages the language sheet
// names. Pure functions; any thread.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.h"

namespace velmora::settings {

// None for an IPv4 CIDR in the form A.B.C.D/N (blanks around it allowed),
// else the first fault: "format", "octet" (a part above 255) or "prefix"
// (above 32). Host bits are not examined.
std::optional<std::string> validateCidr(std::string_view text);
// As validateCidr, with "required" for a text that is blank.
std::optional<std::string> customCidrError(std::string_view text);

inline constexpr std::array<const char*, 3> kBuiltInSuggestions = {"192.168.1.0/24", "172.16.0.0/24", "10.0.0.0/24"};

// How many chips a routes section's suggestion row may hold with the custom
// chip: 4 from 720 logical pixels (and for a width that is not a number),
// else 2.
int chipCap(double windowWidth);
// The suggestions, detected networks first (cap - 1 at most in all), none
// of them already shared, and a detected one that is also built in only
// once, among the built-in ones.
std::vector<std::string> suggestedRoutes(const std::vector<std::string>& detected,
                                         const std::vector<std::string>& current, int cap);
// The routes as the engine takes them: joined by ", ".
std::string joinRoutes(const std::vector<std::string>& routes);

// The public access page's text for a failure of the service API, from the
// failure's text: the known codes in their words, any other text as it
// stands, cut to 200 characters and "…".
QString publicAccessFailureText(const l10n::AppLocalizations& t, const QString& errorText);

struct LegalPiece {
  bool heading = false;
  QString text;
  friend bool operator==(const LegalPiece&, const LegalPiece&) = default;
};
// The body split at blank lines, each piece trimmed, empty ones dropped;
// a piece that starts with "## " is a heading of the rest.
std::vector<LegalPiece> legalPieces(const QString& body);
// The terms and the privacy policy: the introduction and five headed
// sections, joined by blank lines.
QString termsBody(const l10n::AppLocalizations& t);
QString privacyBody(const l10n::AppLocalizations& t);

// The language tags the sheet offers, in its order.
inline constexpr std::array<const char*, 9> kLanguageTags = {"en", "zh", "zh-Hant", "ja", "ko",
                                                             "es", "de", "fr", "pt-BR"};
// A tag's name in the language sheet; "Follow system" for none or an
// unknown tag. Simplified Chinese is written in traditional characters in a
// Traditional Chinese interface.
QString languageDisplayName(const l10n::AppLocalizations& t, const std::optional<std::string>& tag);

}  // namespace velmora::settings
