// File: app/l10n/plural.h
//
// The plural form an integer takes in a supported locale. Only integers are
// counted, so the rules reduce to three classes of locale.
#pragma once

#include <QString>

namespace velmora::l10n {

enum class PluralForm { kOne, kOther };

// `localeName` is an object's localeName() ("en", "pt_BR", "zh_Hant"):
// en, de and es say one for 1; fr and pt for 0 and 1; ja, ko and zh never.
PluralForm PluralFormFor(const QString& localeName, int n);

}  // namespace velmora::l10n
