/*
 * Implements the vocabulary of policy settings: scopes, origins, errors, raw values and
 * definitions. Scopes are parsed from and written to text, while values and items are turned into
 * text and hashed for comparison. Definitions with the same key are merged into one map, which
 * Definitions builds on demand from a process-wide registry unless a test override is in place.
 * The registry's mutex guards the list and the override, and must be free when the map is built,
 * because the builder locks it.
 */
#include "util/syspolicy/setting/setting.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "types/lazy/lazy.h"
#include "types/logger/json.h"
#include "util/syspolicy/internal/internal.h"

namespace halvern::setting {

// ---- scopes ----

std::string Scope::String() const {
  switch (v_) {
    case 0: return "Device";
    case 1: return "Profile";
    case 2: return "User";
  }
  Fatal("unreachable");
}

Error Scope::UnmarshalText(std::string_view text) {
  // Letter case is ignored, so "USER" parses; the error message quotes the text as given.
  const std::string lower = ascii::Lower(text);
  if (lower == "device") {
    *this = kDeviceSetting;
  } else if (lower == "profile") {
    *this = kProfileSetting;
  } else if (lower == "user") {
    *this = kUserSetting;
  } else {
    return Errorf("%q is not a valid scope", text);
  }
  return Error();
}

// Writes the profile before the user: a user scope with IDs p and a gives "Profile(p)/User(a)",
// and without p just "User(a)". Without any ID the bare kind is written.
std::string PolicyScope::String() const {
  if (userID_.empty() && profileID_.empty()) return kind_.String();
  std::string out;
  if (kind_ == kProfileSetting || !profileID_.empty()) {
    out += "Profile";
    if (!profileID_.empty()) out += "(" + profileID_ + ")";
    if (kind_ != kProfileSetting) out += "/";
  }
  if (kind_ == kUserSetting) {
    out += "User";
    if (!userID_.empty()) out += "(" + userID_ + ")";
  }
  // A device scope with IDs cannot be written; parsing never makes one.
  if (kind_ != kProfileSetting && kind_ != kUserSetting) Fatal("unreachable");
  return out;
}

// Parses one or two parts split at the first slash, the inverse of String. The old scope is
// cleared first, so it is lost even when parsing fails.
Error PolicyScope::UnmarshalText(std::string_view text) {
  *this = PolicyScope();
  std::string_view parts[2];
  size_t n = 1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    parts[0] = text.substr(0, slash);
    parts[1] = text.substr(slash + 1);
    n = 2;
  } else {
    parts[0] = text;
  }
  Scope prev;
  for (size_t i = 0; i < n; ++i) {
    std::string_view part = parts[i];
    std::string_view name = part, id;
    if (size_t open = part.find('('); open != std::string_view::npos) {
      size_t close = part.rfind(')');
      if (close == std::string_view::npos || close < open) return Errorf("%q is not a valid scope string", part);
      name = part.substr(0, open);
      // For "User(a)", open is 4 and close is 6, so the ID is one character starting at 5.
      id = part.substr(open + 1, close - open - 1);
    }
    Scope s;
    HV_RETURN_IF_ERROR(s.UnmarshalText(name));
    // The second part must be strictly narrower than the first: "Profile/User" passes, while
    // "User/Profile" and "User/User" fail.
    if (i == 1 && s <= prev) return Errorf("invalid scope hierarchy: %s", text);
    prev = s;
    // The last part decides the kind; a profile ID from the first part is kept beside it.
    kind_ = s;
    if (s == kProfileSetting) {
      profileID_ = std::string(id);
    } else if (s == kUserSetting) {
      userID_ = std::string(id);
    } else if (!id.empty()) {
      return Errorf("the device scope must not have an ID: %s", text);
    }
  }
  return Error();
}

const PolicyScope& DefaultScope() {
  (void)internal::Init().Do();
  static const PolicyScope* scope = new PolicyScope(kDeviceScope);
  return *scope;
}

std::string Origin::String() const {
  // A named origin reads like "DeviceStore (Device)", an unnamed one shows its scope alone.
  if (name_.empty()) return scope_.String();
  return Sprintf("%s (%v)", name_, scope_.String());
}

// ---- errors ----

std::shared_ptr<const ErrorText> NewErrorText(std::string text) {
  return std::make_shared<const ErrorText>(std::move(text));
}

// A single shared instance, which MaybeErrorText recognises through Is. It is not freed, so the
// reference stays valid during exit.
const Error& ErrNotConfigured() {
  static const Error& e = *new Error(Error::New("not configured"));
  return e;
}

const Error& ErrNoSuchKey() {
  static const Error& e = *new Error(Error::New("no such key"));
  return e;
}

const Error& ErrTypeMismatch() {
  static const Error& e = *new Error(Error::New("type mismatch"));
  return e;
}

std::shared_ptr<const ErrorText> MaybeErrorText(const Error& err) {
  // Not configured and no such key mean that there is no value, which is not recorded as an error;
  // both give null, as success does.
  if (!err || Is(err, ErrNotConfigured()) || Is(err, ErrNoSuchKey())) return nullptr;
  // The returned pointer aims at the record inside the error but owns a copy of the Error, which
  // keeps that record alive after err is gone.
  if (auto* et = dynamic_cast<const ErrorText*>(err.impl())) {
    // The record itself, shared with err.
    return std::shared_ptr<const ErrorText>(std::make_shared<Error>(err), et);
  }
  return NewErrorText(err.Message());
}

// ---- values ----

std::string RawValue::String() const {
  auto [v, ok] = v_.GetOk();
  // A value that was never set gets a marker text, which keeps it apart from an empty string.
  if (!ok) return "(empty[any])";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, ptype::PreferenceOption> || std::is_same_v<T, ptype::Visibility>) {
          return x.String();
        } else {
          // What remains is the string list, written with spaces between elements: a and b give
          // "[a b]".
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += x[i];
          }
          return out + "]";
        }
      },
      v);
}

std::string RawItem::String() const {
  std::string suffix = origin_ ? Sprintf(" - {%v}", origin_->String()) : std::string();
  // An error hides the value; the origin is appended in both cases, as in "device - {DeviceStore
  // (Device)}".
  if (err_) return Sprintf("Error{%q}%s", err_->Message(), suffix);
  return value_.String() + suffix;
}

void RawItem::DeepHash(deephash::Hasher& h) const {
  auto [v, ok] = value_.GetOk();
  // Each optional part is preceded by a flag for its presence, so an item without an error does
  // not feed the same sequence as one with an empty message.
  h.Value(ok);
  if (ok) {
    // The index of the kind goes in before the value, so that the string "1" and the integer 1 are
    // told apart by kind too.
    h.Value(v.index());
    std::visit(
        [&h](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Duration>) {
            h.Value(x.count());
          } else if constexpr (std::is_same_v<T, ptype::PreferenceOption> || std::is_same_v<T, ptype::Visibility>) {
            h.Value(x.value());
          } else {
            h.Value(x);
          }
        },
        v);
  }
  h.Value(err_ != nullptr);
  if (err_) h.Value(err_->Message());
  h.Value(origin_.has_value());
  if (origin_) {
    h.Value(origin_->Name());
    h.Value(origin_->Scope().Kind().value());
    h.Value(origin_->Scope().UserID());
    h.Value(origin_->Scope().ProfileID());
  }
}

// ---- types and definitions ----

std::string Type::String() const {
  static constexpr std::string_view kNames[] = {"Invalid",          "Boolean",    "Integer",  "String", "StringList",
                                                "PreferenceOption", "Visibility", "Duration"};
  // The value indexes kNames, so the table must keep the order of the type values, and the bound 8
  // must grow with it.
  if (v_ < 0 || v_ >= 8) Fatal("unreachable");
  return std::string(kNames[v_]);
}

bool PlatformList::HasCurrent() const {
  // An empty list stands for every platform, not for none.
  if (names_.empty()) return true;
  const std::string current = ascii::Lower(internal::OSForTesting());
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return ascii::Lower(n) == current; });
}

// Forms the union of two lists. As empty means every platform, an empty list on either side makes
// the result empty: windows merged with an empty list applies everywhere.
void PlatformList::MergeFrom(const PlatformList& other) {
  if (names_.empty()) return;
  if (other.names_.empty()) {
    names_.clear();
    return;
  }
  names_.insert(names_.end(), other.names_.begin(), other.names_.end());
  // Sorting comes first because unique removes only neighbouring duplicates. Names are compared by
  // exact spelling here, while HasCurrent ignores case.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

std::string String(const Definition* d) {
  if (d == nullptr) return "(nil)";
  return Sprintf("%v(%q, %v)", d->Scope().String(), d->Key().String(), d->Type().String());
}

bool Equal(const Definition* a, const Definition* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Platforms are left out on purpose of the comparison: DefinitionMapOf accepts definitions that
  // differ in them alone and merges their lists.
  return a->Key() == b->Key() && a->Type() == b->Type() && a->Scope() == b->Scope();
}

// Indexes definitions by key. A repeated key with equal type and scope widens the platform list of
// the first; any other repeat fails the whole call.
Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<const Definition>>& defs) {
  std::map<pkey::Key, std::shared_ptr<Definition>> m;
  for (const auto& d : defs) {
    auto it = m.find(d->Key());
    if (it == m.end()) {
      // Stores a copy, since merging platforms changes it and the caller's definitions are shared
      // and const.
      m.emplace(d->Key(), std::make_shared<Definition>(*d));
      continue;
    }
    if (!Equal(it->second.get(), d.get())) return Errorf("duplicate policy definition: %q", d->Key().String());
    it->second->platforms_.MergeFrom(d->Platforms());
  }
  DefinitionMap out;
  for (auto& [k, v] : m) out.emplace(k, std::move(v));
  return out;
}

namespace {

struct Registry {
  Mutex definitionsMu;
  std::vector<std::shared_ptr<const Definition>> definitionsList HV_GUARDED_BY(definitionsMu);
  bool definitionsUsed HV_GUARDED_BY(definitionsMu) = false;
  lazy::SyncValue<DefinitionMap> definitions;
  std::optional<std::vector<std::shared_ptr<const Definition>>> forTest HV_GUARDED_BY(definitionsMu);
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Result<std::vector<std::shared_ptr<const Definition>>> Definitions() {
  Registry& r = TheRegistry();
  {
    // Released before the map is built below, because the builder locks the same mutex. An
    // override returns at once and leaves the lazily built map alone.
    MutexLock lk(r.definitionsMu);
    if (r.forTest) return *r.forTest;
  }
  Result<DefinitionMap> m = r.definitions.GetErr([&r]() -> Result<DefinitionMap> {
    HV_RETURN_IF_ERROR(internal::Init().Do());
    MutexLock lk(r.definitionsMu);
    r.definitionsUsed = true;
    return DefinitionMapOf(r.definitionsList);
  });
  if (!m.ok()) return m.error();
  std::vector<std::shared_ptr<const Definition>> out;
  for (const auto& [k, d] : *m) out.push_back(d);
  return out;
}

ScopedDefinitionsForTest::ScopedDefinitionsForTest(std::vector<std::shared_ptr<const Definition>> defs) {
  Registry& r = TheRegistry();
  MutexLock lk(r.definitionsMu);
  r.forTest = std::move(defs);
}

// Clears the override instead of bringing back an earlier one, so two of these objects should not
// be alive together.
ScopedDefinitionsForTest::~ScopedDefinitionsForTest() {
  Registry& r = TheRegistry();
  MutexLock lk(r.definitionsMu);
  r.forTest.reset();
}

// Returns a JSON string literal, quotes included, that holds the formatted duration, not a bare
// number.
std::string MarshalDurationAsUnits(Duration d) {
  std::string out;
  logger::json_internal::AppendString(out, FormatDuration(d));
  return out;
}

}  // namespace halvern::setting
