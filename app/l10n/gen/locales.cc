/*
 * Holds the fixed table of generated classes and finds the text a class ends up showing for an
 * entry. The rows point at one another inside the same vector, and the lookup follows those
 * pointers from a class through its parents until a tag has a text.
 */
#include "app/l10n/gen/locales.h"

#include <deque>

namespace velmora::l10n::gen {

const std::vector<GeneratedClass>& GeneratedClasses() {
  static const std::vector<GeneratedClass> kClasses = [] {
    // Built in place so that parent pointers stay valid.
    std::vector<GeneratedClass> c;
    // Exactly ten rows follow; an eleventh without a larger reserve could reallocate and leave
    // `en`, `ptBr` and `zh` dangling.
    c.reserve(10);
    c.push_back({"en", "AppLocalizationsEn", "en", nullptr, nullptr, "en"});
    const GeneratedClass* en = &c.back();
    for (const char* lang : {"de", "es", "fr", "ja", "ko"}) {
      // "de" gives "De", hence AppLocalizationsDe.
      std::string name = std::string("AppLocalizations") + char(lang[0] - 'a' + 'A') + lang[1];
      c.push_back({lang, name, lang, en, nullptr, lang});
    }
    c.push_back({"pt-BR", "AppLocalizationsPtBr", "pt_BR", en, nullptr, "pt"});
    const GeneratedClass* ptBr = &c.back();
    c.push_back({"pt", "AppLocalizationsPt", "pt", en, ptBr, "pt"});
    c.push_back({"zh", "AppLocalizationsZh", "zh", nullptr, nullptr, "zh"});
    const GeneratedClass* zh = &c.back();
    c.push_back({"zh-Hant", "AppLocalizationsZhHant", "zh_Hant", zh, nullptr, "zh"});
    return c;
  }();
  return kClasses;
}

const Text* EffectiveText(const Entry& entry, const GeneratedClass& cls) {
  // For pt the walk starts at pt-BR and then goes to en; the tag "pt" itself is not looked up.
  const GeneratedClass* own = cls.copyOf ? cls.copyOf : &cls;
  for (const GeneratedClass* c = own; c; c = c->parent) {
    auto it = entry.texts.find(c->tag);
    if (it != entry.texts.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace velmora::l10n::gen
