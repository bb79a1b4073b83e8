#include "app/l10n/plural.h"

namespace velmora::l10n {

PluralForm PluralFormFor(const QString& localeName, int n) {
  const QString language = localeName.section(u'_', 0, 0);
  if (language == u"fr" || language == u"pt") return n == 0 || n == 1 ? PluralForm::kOne : PluralForm::kOther;
  if (language == u"en" || language == u"de" || language == u"es") {
    return n == 1 ? PluralForm::kOne : PluralForm::kOther;
  }
  return PluralForm::kOther;
}

}  // namespace velmora::l10n
