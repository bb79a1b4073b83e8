// Checks across entries: duplicate keys, the locales every key needs, and
// the keys that `same` and `{@key}` name, which must exist, take no params
// and not lead back to themselves in any locale.
#include <functional>

#include "app/l10n/gen/locales.h"
#include "app/l10n/gen/table.h"

namespace velmora::l10n::gen {
namespace {

using EntryIndex = std::map<std::string, const Entry*>;

// The keys a text shows through `same` or `{@key}`.
std::vector<std::string> References(const Text& text) {
  std::vector<std::string> refs;
  auto fromSegments = [&](const Segments& segments) {
    for (const Segment& p : segments) {
      if (p.kind == Segment::Kind::kLabel) refs.push_back(p.value);
    }
  };
  if (text.kind == Text::Kind::kSame) refs.push_back(text.ref);
  if (text.kind == Text::Kind::kSegments) fromSegments(text.segments);
  for (const auto& [form, segments] : text.forms) fromSegments(segments);
  return refs;
}

void CheckReferences(const EntryIndex& index, Diagnostics& diag) {
  for (const auto& [key, entry] : index) {
    for (const auto& [locale, text] : entry->texts) {
      for (const std::string& ref : References(text)) {
        auto it = index.find(ref);
        if (it == index.end()) {
          diag.Add(entry->file, key, locale, "refers to unknown key \"" + ref + "\"");
        } else if (!it->second->params.empty()) {
          diag.Add(entry->file, key, locale, "refers to \"" + ref + "\", which takes params");
        }
      }
    }
  }
}

// A reference shows the referring locale's own text of the key, which may
// be inherited; a cycle would recurse for ever at run time.
void CheckCycles(const EntryIndex& index, Diagnostics& diag) {
  for (const GeneratedClass& cls : GeneratedClasses()) {
    if (cls.copyOf) continue;
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::function<bool(const Entry&)> visit = [&](const Entry& entry) {
      state[entry.key] = 1;
      if (const Text* text = EffectiveText(entry, cls)) {
        for (const std::string& ref : References(*text)) {
          auto it = index.find(ref);
          if (it == index.end()) continue;
          if (state[ref] == 1) {
            diag.Add(entry.file, entry.key, cls.tag, "references make a cycle through \"" + ref + "\"");
            return false;
          }
          if (state[ref] == 0 && !visit(*it->second)) return false;
        }
      }
      state[entry.key] = 2;
      return true;
    };
    for (const auto& [key, entry] : index) {
      if (state[key] == 0 && !visit(*entry)) break;
    }
  }
}

}  // namespace

void CheckTables(const std::vector<Entry>& entries, Diagnostics& diag) {
  EntryIndex index;
  for (const Entry& entry : entries) {
    auto [it, inserted] = index.emplace(entry.key, &entry);
    if (!inserted) diag.Add(entry.file, entry.key, "-", "the key appears twice (first in " + it->second->file + ")");
    for (const char* required : {"en", "zh"}) {
      if (!entry.texts.count(required)) diag.Add(entry.file, entry.key, required, "the key has no text");
    }
  }
  CheckReferences(index, diag);
  CheckCycles(index, diag);
}

}  // namespace velmora::l10n::gen
