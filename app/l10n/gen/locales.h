// File: app/l10n/gen/locales.h
//
// The generated locale classes: their names, the locale each serves, the
// class each falls back to and the file that defines it.
#pragma once

#include <string>
#include <vector>

#include "app/l10n/gen/table.h"

namespace velmora::l10n::gen {

struct GeneratedClass {
  std::string tag;               // the table's locale tag ("pt" for the copy)
  std::string name;              // AppLocalizationsDe
  std::string localeName;        // "pt_BR"
  const GeneratedClass* parent;  // nullptr: extends AppLocalizations and defines every key
  const GeneratedClass* copyOf;  // the class whose texts it repeats (pt of pt-BR)
  std::string file;              // the language part of app_localizations_<file>.cc
};

const std::vector<GeneratedClass>& GeneratedClasses();

// The text a class shows for an entry: its own, its copy's, or inherited;
// nullptr when neither it nor its parents have one.
const Text* EffectiveText(const Entry& entry, const GeneratedClass& cls);

}  // namespace velmora::l10n::gen
