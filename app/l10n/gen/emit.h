// File: app/l10n/gen/emit.h
//
// Writes the C++ of checked entries: the abstract class with one accessor per
// key, the locale classes, their definitions per language and the key list.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/l10n/gen/table.h"

namespace velmora::l10n::gen {

// File name (without directory) to content, for every generated file; the
// set of names does not depend on the entries.
std::map<std::string, std::string> EmitSources(const std::vector<Entry>& entries);

}  // namespace velmora::l10n::gen
