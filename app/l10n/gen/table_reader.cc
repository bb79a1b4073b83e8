// Reads a text table from JSON into entries, checking each entry on its own:
// its fields, parameters, placeholders and plural or select forms.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/l10n/gen/table.h"

namespace velmora::l10n::gen {
namespace {

using nlohmann::json;

const std::set<std::string> kEntryFields = {"key", "params", "plural", "select", "unused", "text"};
// ReadToolkit's fault message spells these labels out again, so a change here needs the same
// change there.
const std::set<std::string> kToolkitLabels = {"Cancel", "Close", "OK", "Delete", "Copy", "Refresh"};
// Locales whose plural rules know no "one" form.
const std::set<std::string> kOtherOnlyLocales = {"ja", "ko", "zh", "zh-Hant"};

// regex_match must cover the whole string, so an empty name and "a-b" both fail.
bool IsIdentifier(const std::string& s) {
  static const std::regex kIdentifier("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(s, kIdentifier);
}

// Narrower than IsIdentifier: "peersOnline" passes, "PeersOnline" and "peers_online" do not. It
// also vets the name inside `{@key}`.
bool IsKeyName(const std::string& s) {
  static const std::regex kKey("[a-z][A-Za-z0-9]*");
  return std::regex_match(s, kKey);
}

// Names the generated C++ cannot use for an accessor or a param: the base
// class's own members and the keywords a lower-case name could spell.
bool IsReserved(const std::string& s) {
  static const std::set<std::string> kReserved = {
      "localeName", "of",       "delegate", "alignas",   "alignof",   "and",      "asm",      "auto",      "bool",
      "break",      "case",     "catch",    "char",      "class",     "concept",  "const",    "consteval", "constexpr",
      "constinit",  "continue", "decltype", "default",   "delete",    "do",       "double",   "else",      "enum",
      "explicit",   "export",   "extern",   "false",     "float",     "for",      "friend",   "goto",      "if",
      "inline",     "int",      "long",     "mutable",   "namespace", "new",      "noexcept", "not",       "nullptr",
      "operator",   "or",       "private",  "protected", "public",    "register", "requires", "return",    "short",
      "signed",     "sizeof",   "static",   "struct",    "switch",    "template", "this",     "throw",     "true",
      "try",        "typedef",  "typeid",   "typename",  "union",     "unsigned", "using",    "virtual",   "void",
      "volatile",   "while",    "xor"};
  return kReserved.count(s) > 0;
}

// Reads one entry; `Fail` records a fault of this entry in a given locale.
class EntryReader {
 public:
  EntryReader(Entry& entry, Diagnostics& diag) : entry_(entry), diag_(diag) {}

  // The order matters: ReadChoice and ReadUnused look names up among the params, and the texts are
  // checked against all three. Most faults do not stop the reading, so one run can list several
  // for the same entry.
  void Read(const json& j) {
    for (const auto& [field, value] : j.items()) {
      if (!kEntryFields.count(field)) Fail("", "unknown field \"" + field + "\"");
    }
    ReadParams(j);
    ReadChoice(j);
    ReadUnused(j);
    // The contains test has to come first, because operator[] on a const json requires the member
    // to exist. The other readers keep to the same order.
    if (!j.contains("text") || !j["text"].is_object()) {
      Fail("", "\"text\" must be an object of locale tags");
      return;
    }
    for (const auto& [locale, value] : j["text"].items()) {
      // "pt" is refused here like any unknown tag, since TableLocales does not list it.
      if (std::find(TableLocales().begin(), TableLocales().end(), locale) == TableLocales().end()) {
        Fail(locale, "unknown locale tag \"" + locale + "\"");
        continue;
      }
      ReadText(locale, value);
    }
  }

 private:
  // Returns void, which lets callers write `return Fail(...)` to record a fault and leave in one
  // statement. An empty locale means the fault concerns the entry as a whole and prints as "-".
  void Fail(const std::string& locale, const std::string& message) {
    diag_.Add(entry_.file, entry_.key, locale, message);
  }

  void ReadParams(const json& j) {
    if (!j.contains("params")) return;
    if (!j["params"].is_array()) return Fail("", "\"params\" must be an array");
    for (const json& p : j["params"]) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("type")) {
        Fail("", "a param needs a \"name\" and a \"type\"");
        continue;
      }
      Param param{p["name"].get<std::string>(), ParamType::kText};
      if (!IsIdentifier(param.name) || IsReserved(param.name)) {
        // The param is still added below despite this fault, so placeholders that use it are not
        // reported as undeclared too.
        Fail("", "param name \"" + param.name + "\" is not an identifier the generated code can use");
      }
      // Must run before the push_back, or the param would find itself.
      if (entry_.FindParam(param.name)) Fail("", "param \"" + param.name + "\" is declared twice");
      if (p["type"] == "int") {
        param.type = ParamType::kInt;
      } else if (p["type"] != "text") {
        Fail("", "param \"" + param.name + "\" has type " + p["type"].dump() + ", not \"int\" or \"text\"");
      }
      entry_.params.push_back(param);
    }
  }

  void ReadChoice(const json& j) {
    if (j.contains("plural") && j.contains("select")) return Fail("", "an entry is a plural or a select, not both");
    for (const char* kind : {"plural", "select"}) {
      if (!j.contains(kind)) continue;
      // Set before the param is checked, so that even with a wrong param name the texts are read
      // as forms and not refused for being objects.
      entry_.kind = std::string(kind) == "plural" ? Entry::Kind::kPlural : Entry::Kind::kSelect;
      const ParamType wanted = entry_.kind == Entry::Kind::kPlural ? ParamType::kInt : ParamType::kText;
      // A value that is no string gives nullptr and so shares the fault message of an undeclared
      // param.
      const Param* param = j[kind].is_string() ? entry_.FindParam(j[kind].get<std::string>()) : nullptr;
      if (!param || param->type != wanted) {
        Fail("",
             std::string(kind) + " must name a declared " + (wanted == ParamType::kInt ? "int" : "text") + " param");
        continue;
      }
      entry_.choiceParam = param->name;
    }
  }

  void ReadUnused(const json& j) {
    if (!j.contains("unused")) return;
    if (!j["unused"].is_array()) return Fail("", "\"unused\" must be an array of param names");
    for (const json& name : j["unused"]) {
      if (!name.is_string() || !entry_.FindParam(name.get<std::string>())) {
        Fail("", "\"unused\" names " + name.dump() + ", which is not a declared param");
        continue;
      }
      entry_.unused.insert(name.get<std::string>());
    }
  }

  // The entry's kind is tested first: a plural or select must be an object of forms, so `same` and
  // `toolkit` have their special meaning in plain entries only.
  void ReadText(const std::string& locale, const json& value) {
    Text text;
    if (entry_.kind != Entry::Kind::kPlain) {
      ReadForms(locale, value, text);
    } else if (value.is_string()) {
      text.segments = ReadSegments(locale, value.get<std::string>());
      CheckParamsPresent(locale, text.segments);
    } else if (value.is_object() && value.contains("same")) {
      ReadSame(locale, value, text);
    } else if (value.is_object() && value.contains("toolkit")) {
      ReadToolkit(locale, value, text);
    } else {
      return Fail(locale, "a text must be a string, {\"same\": key} or {\"toolkit\": label, \"text\": fallback}");
    }
    // Reached even when a helper has recorded a fault, so CheckTables does not also claim that a
    // required en or zh text is absent.
    entry_.texts[locale] = std::move(text);
  }

  void ReadSame(const std::string& locale, const json& value, Text& text) {
    text.kind = Text::Kind::kSame;
    if (value.size() != 1 || !value["same"].is_string()) return Fail(locale, "\"same\" takes one key name");
    text.ref = value["same"].get<std::string>();
    // The empty segments make every declared param count as missing, so an entry using `same` must
    // list all its params as unused.
    CheckParamsPresent(locale, {});
  }

  void ReadToolkit(const std::string& locale, const json& value, Text& text) {
    text.kind = Text::Kind::kToolkit;
    if (!value["toolkit"].is_string() || !kToolkitLabels.count(value["toolkit"].get<std::string>())) {
      return Fail(locale,
                  "toolkit label " + value["toolkit"].dump() + " is none of Cancel, Close, OK, Delete, Copy, Refresh");
    }
    // A size of two together with both names present rules out further members.
    if (value.size() != 2 || !value.contains("text") || !value["text"].is_string()) {
      return Fail(locale, "a toolkit text needs its fallback \"text\" and nothing else");
    }
    text.ref = value["toolkit"].get<std::string>();
    text.segments = ReadSegments(locale, value["text"].get<std::string>());
    for (const Segment& segment : text.segments) {
      // Labels are refused as well as params: the fallback has to be literal text throughout.
      if (segment.kind != Segment::Kind::kLiteral) Fail(locale, "a toolkit fallback takes no placeholder");
    }
    CheckParamsPresent(locale, {});
  }

  void ReadForms(const std::string& locale, const json& value, Text& text) {
    text.kind = Text::Kind::kForms;
    const bool plural = entry_.kind == Entry::Kind::kPlural;
    if (!value.is_object()) return Fail(locale, std::string(plural ? "plural" : "select") + " text must be an object");
    for (const auto& [form, segmentsJson] : value.items()) {
      // Select cases may have any name; only plural forms are limited.
      if (plural && form != "one" && form != "other") Fail(locale, "plural form \"" + form + "\" is not one or other");
      if (plural && form == "one" && kOtherOnlyLocales.count(locale)) {
        Fail(locale, "plural form \"one\" is not used in " + locale);
      }
      if (!segmentsJson.is_string()) {
        Fail(locale, "form \"" + form + "\" must be a string");
        continue;
      }
      text.forms[form] = ReadSegments(locale, segmentsJson.get<std::string>());
      // Each form is checked by itself. With a plural on `count`, a "one" form reading "one
      // device" is a fault unless `count` is listed as unused.
      CheckParamsPresent(locale, text.forms[form]);
    }
    if (!text.forms.count("other")) Fail(locale, std::string(plural ? "plural" : "select") + " lacks \"other\"");
  }

  // Splits a string into segments: `{name}`, `{@key}`, and `{{`/`}}` for braces.
  Segments ReadSegments(const std::string& locale, const std::string& s) {
    Segments segments;
    auto literal = [&](char c) {
      // An empty-brace Segment defaults to kLiteral, so adjacent characters gather in one segment
      // until a placeholder interrupts them.
      if (segments.empty() || segments.back().kind != Segment::Kind::kLiteral) segments.push_back({});
      segments.back().value += c;
    };
    for (size_t i = 0; i < s.size(); ++i) {
      // Doubled braces are tested before placeholders, and `i++` skips the second brace. "{{{n}}}"
      // thus becomes the literal "{", the param n and the literal "}".
      if ((s[i] == '{' || s[i] == '}') && i + 1 < s.size() && s[i + 1] == s[i]) {
        literal(s[i++]);
        continue;
      }
      if (s[i] == '}') {
        // Parsing stops here, so params placed after the lone brace may be reported as missing
        // too.
        Fail(locale, "malformed placeholder: lone '}' in \"" + s + "\"");
        return segments;
      }
      if (s[i] != '{') {
        literal(s[i]);
        continue;
      }
      const size_t end = s.find('}', i);
      const bool label = i + 1 < s.size() && s[i + 1] == '@';
      // For "{@ok}" at i = 0, `end` is 4 and substr(2, 2) gives "ok". An unclosed brace gives an
      // empty name, which fails the check below just as "{}" and "{@}" do.
      const std::string name = end == std::string::npos ? "" : s.substr(i + (label ? 2 : 1), end - i - (label ? 2 : 1));
      if (label ? !IsKeyName(name) : !IsIdentifier(name)) {
        Fail(locale, "malformed placeholder in \"" + s + "\"");
        return segments;
      }
      // Labels are not looked up here because their key may come later or from another table;
      // CheckTables resolves them once all entries are read.
      if (!label && !entry_.FindParam(name)) Fail(locale, "placeholder {" + name + "} is not a declared param");
      segments.push_back({label ? Segment::Kind::kLabel : Segment::Kind::kParam, name});
      // The loop's own increment then steps past the closing brace.
      i = end;
    }
    return segments;
  }

  // Every param shows in every text, but for those the entry lists as
  // unused and the param a select chooses on (its case names the value).
  void CheckParamsPresent(const std::string& locale, const Segments& segments) {
    for (const Param& param : entry_.params) {
      if (entry_.unused.count(param.name)) continue;
      // Applies to select alone; the number a plural chooses on must still be shown or be listed
      // as unused.
      if (entry_.kind == Entry::Kind::kSelect && param.name == entry_.choiceParam) continue;
      const bool present = std::any_of(segments.begin(), segments.end(), [&](const Segment& p) {
        return p.kind == Segment::Kind::kParam && p.value == param.name;
      });
      if (!present) Fail(locale, "param \"" + param.name + "\" is missing from the text");
    }
  }

  Entry& entry_;
  Diagnostics& diag_;
};

// Parses JSON, recording members that appear twice in one object (which
// the parser would silently collapse to the last one).
json ParseStrict(const std::string& path, const std::string& content, Diagnostics& diag) {
  // A stack with one set of names per object still open, so a nested object may reuse a name of
  // the object around it.
  std::vector<std::set<std::string>> open;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open.pop_back();
    } else if (event == json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second) {
      // The key is given as "-" because the parser works below the level of entries.
      diag.Add(path, "-", "-", "member \"" + parsed.get<std::string>() + "\" appears twice in one object");
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  // Throws on malformed JSON, which ReadTable catches; duplicates recorded up to that point stay
  // in `diag`.
  return json::parse(content, callback);
}

}  // namespace

const std::vector<std::string>& TableLocales() {
  static const std::vector<std::string> kLocales = {"en", "de", "es", "fr", "ja", "ko", "pt-BR", "zh", "zh-Hant"};
  return kLocales;
}

// The pointer leads into `params` and is invalidated when that vector grows. If a name was
// declared twice, the first one is returned.
const Param* Entry::FindParam(const std::string& name) const {
  for (const Param& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void Diagnostics::Add(const std::string& file, const std::string& key, const std::string& locale,
                      const std::string& message) {
  lines_.push_back(file + ": key " + (key.empty() ? "-" : key) + ", locale " + (locale.empty() ? "-" : locale) + ": " +
                   message);
}

// A file that cannot be read, parsed or recognised as a table adds no entries. Past that point a
// faulty entry does not keep the following ones from being read.
void ReadTable(const std::string& path, std::vector<Entry>& entries, Diagnostics& diag) {
  std::ifstream in(path);
  if (!in) return diag.Add(path, "-", "-", "cannot read the file");
  std::stringstream content;
  content << in.rdbuf();
  json table;
  try {
    table = ParseStrict(path, content.str(), diag);
  } catch (const json::exception& e) {
    return diag.Add(path, "-", "-", std::string("invalid JSON: ") + e.what());
  }
  if (!table.is_object() || !table.contains("area") || !table["area"].is_string() || !table.contains("entries") ||
      !table["entries"].is_array()) {
    return diag.Add(path, "-", "-", "a table is an object with \"area\" (text) and \"entries\" (array)");
  }
  for (const json& j : table["entries"]) {
    Entry entry;
    entry.file = path;
    entry.area = table["area"].get<std::string>();
    if (!j.is_object() || !j.contains("key") || !j["key"].is_string() || !IsKeyName(j["key"].get<std::string>())) {
      diag.Add(path, j.is_object() && j.contains("key") ? j["key"].dump() : "-", "-",
               "an entry needs a lower-camel-case \"key\"");
      // Without a usable key the later faults could not be named, so the entry is dropped.
      continue;
    }
    entry.key = j["key"].get<std::string>();
    if (IsReserved(entry.key)) diag.Add(path, entry.key, "-", "the key is a name the generated code cannot use");
    EntryReader(entry, diag).Read(j);
    // Kept even when faulty, so that references to its key from other entries still resolve in
    // CheckTables.
    entries.push_back(std::move(entry));
  }
}

}  // namespace velmora::l10n::gen
