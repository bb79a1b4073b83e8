// File: app/l10n/gen/table.h
//
// The generator's model of the text tables: entries read from JSON, each with
// its typed parameters and one text per locale tag, and the checks that make a
// faulty table fail the build with its file, key and locale named.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora::l10n::gen {

// The nine locale tags a table may write; "pt" is generated, never written.
const std::vector<std::string>& TableLocales();

enum class ParamType { kInt, kText };

struct Param {
  std::string name;
  ParamType type = ParamType::kText;
};

// A segment of a text string: literal characters, a parameter, or the quoted
// label `{@key}` (the same locale's text of another key).
struct Segment {
  enum class Kind { kLiteral, kParam, kLabel };
  Kind kind = Kind::kLiteral;
  std::string value;
};
using Segments = std::vector<Segment>;

// One locale's text of an entry.
struct Text {
  enum class Kind { kSegments, kSame, kToolkit, kForms };
  Kind kind = Kind::kSegments;
  Segments segments;  // kSegments; for kToolkit the fallback text
  std::string ref;    // kSame: the key shown; kToolkit: the toolkit label
  // kForms: plural forms or select cases by name, "other" among them.
  std::map<std::string, Segments> forms;
};

struct Entry {
  enum class Kind { kPlain, kPlural, kSelect };
  std::string file;
  std::string area;
  std::string key;
  std::vector<Param> params;
  Kind kind = Kind::kPlain;
  std::string choiceParam;  // the param a plural or select chooses on
  std::set<std::string> unused;
  std::map<std::string, Text> texts;  // by locale tag

  const Param* FindParam(const std::string& name) const;
};

// Faults found while reading and checking; each names file, key and locale.
class Diagnostics {
 public:
  void Add(const std::string& file, const std::string& key, const std::string& locale, const std::string& message);
  bool empty() const { return lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Reads one table file, appending its entries; faults go to `diag`.
void ReadTable(const std::string& path, std::vector<Entry>& entries, Diagnostics& diag);

// Checks what spans entries: duplicate keys, the required en and zh texts,
// `same` and `{@key}` references and their cycles.
void CheckTables(const std::vector<Entry>& entries, Diagnostics& diag);

}  // namespace velmora::l10n::gen
