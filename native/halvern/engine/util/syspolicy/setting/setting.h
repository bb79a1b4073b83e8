// File: util/syspolicy/setting/setting.h
//
// The vocabulary of system policy: the scopes a policy applies to and their
// text form, where a setting's value came from (`Origin`), a setting's raw
// value with its error and origin (`RawItem`), the setting types, setting
// definitions with the platforms they apply to, and the registry of
// definitions (empty in this system: the policy client answers with
// defaults).
//
// All types are plain values, safe to copy between tasks. The default scope
// and the definition map are computed once, on first use.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "types/opt/opt.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"

namespace halvern::setting {

// The level a policy applies to; deeper levels compare greater.
class Scope {
 public:
  static constexpr std::string_view kTypeName = "setting.Scope";
  constexpr Scope() = default;
  constexpr explicit Scope(int8_t v) : v_(v) {}
  constexpr int8_t value() const { return v_; }

  // "Device", "Profile", "User"; any other value aborts with "unreachable".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // "device", "profile" or "user" in any letter case; otherwise "%q is not
  // a valid scope" with the text as given.
  Error UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(Scope, Scope) = default;

 private:
  int8_t v_ = 0;
};

inline constexpr Scope kDeviceSetting{0};
inline constexpr Scope kProfileSetting{1};
inline constexpr Scope kUserSetting{2};

// A scope with the user or profile it applies to.
class PolicyScope {
 public:
  static constexpr std::string_view kTypeName = "setting.PolicyScope";
  PolicyScope() = default;  // the device scope
  PolicyScope(Scope kind, std::string user_id, std::string profile_id)
      : kind_(kind), userID_(std::move(user_id)), profileID_(std::move(profile_id)) {}

  Scope Kind() const { return kind_; }
  const std::string& UserID() const { return userID_; }
  const std::string& ProfileID() const { return profileID_; }

  // "Device", "User(u1)", "Profile(p1)/User(u1)", "Profile(p1)".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text form; on failure the scope is left reset or partly
  // set, and must not be used.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const PolicyScope&, const PolicyScope&) = default;

 private:
  Scope kind_;
  std::string userID_;
  std::string profileID_;
};

inline const PolicyScope kDeviceScope{};

// The default policy scope: the device scope. Runs the policy code's
// deferred initialisation first (its result is not looked at).
const PolicyScope& DefaultScope();

// Where a setting's value came from.
class Origin {
 public:
  static constexpr std::string_view kTypeName = "setting.Origin";
  Origin() = default;
  explicit Origin(PolicyScope scope, std::string name = "") : name_(std::move(name)), scope_(std::move(scope)) {}

  const std::string& Name() const { return name_; }
  const PolicyScope& Scope() const { return scope_; }
  // The scope's text, or "<name> (<scope>)".
  std::string String() const;
  // {"Name":...,"Scope":"..."}, Name left out when empty.
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view raw);

  friend bool operator==(const Origin&, const Origin&) = default;

 private:
  std::string name_;
  PolicyScope scope_;
};

// A text that is an error.
class ErrorText final : public ErrorImpl {
 public:
  explicit ErrorText(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const std::string& MarshalText() const { return text_; }

 private:
  std::string text_;
};

std::shared_ptr<const ErrorText> NewErrorText(std::string text);

// "not configured", "no such key", "type mismatch".
const Error& ErrNotConfigured();
const Error& ErrNoSuchKey();
const Error& ErrTypeMismatch();

// None for no error and for an error that is or wraps ErrNotConfigured or
// ErrNoSuchKey; the ErrorText itself for an ErrorText; otherwise a new
// ErrorText with the error's text.
std::shared_ptr<const ErrorText> MaybeErrorText(const Error& err);

// A setting's raw value: unset, or a text, an unsigned 64-bit integer, a
// boolean, a list of texts, a preference option, a visibility or a duration.
class RawValue {
 public:
  using Data = std::variant<std::string, uint64_t, bool, std::vector<std::string>, ptype::PreferenceOption,
                            ptype::Visibility, Duration>;
  RawValue() = default;  // unset
  template <typename T>
    requires std::is_constructible_v<Data, T>
  static RawValue Of(T v) {
    RawValue r;
    r.v_.Set(Data(std::move(v)));
    return r;
  }

  bool IsSet() const { return v_.IsSet(); }
  // (value, set).
  std::pair<Data, bool> GetOk() const { return v_.GetOk(); }
  // The value's text form: a text as itself, a number in decimal, true or
  // false, a list as "[a b]", an option or visibility by name, a duration as
  // "1h30m0s"; "(empty[any])" when unset.
  std::string String() const;
  // null when unset, else the value; options, visibilities and durations as
  // their text forms.
  std::string MarshalJSON() const;
  // A string reads as text, a number as an unsigned 64-bit integer, an array
  // of strings or null as a list, true or false as a boolean; an object
  // fails with "unexpected token: {". On failure the value is left unset.
  Error UnmarshalJSON(std::string_view raw);

 private:
  opt::Value<Data> v_;
};

// A setting's raw state. Not comparable as a whole.
class RawItem {
 public:
  RawItem() = default;
  RawItem(RawValue value, std::shared_ptr<const ErrorText> err, std::optional<setting::Origin> origin)
      : value_(std::move(value)), err_(std::move(err)), origin_(std::move(origin)) {}

  const RawValue& Value() const { return value_; }
  const std::shared_ptr<const ErrorText>& Error() const { return err_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }

  // "Error{<quoted text>}" or the value's text form, followed by
  // " - {<origin>}" when there is an origin.
  std::string String() const;
  // {"Value":...,"Error":"...","Origin":{...}}, each left out when zero.
  std::string MarshalJSON() const;
  halvern::Error UnmarshalJSON(std::string_view raw);

  void DeepHash(deephash::Hasher& h) const;

 private:
  RawValue value_;
  std::shared_ptr<const ErrorText> err_;
  std::optional<setting::Origin> origin_;
};

// The kind of a setting's value.
class Type {
 public:
  static constexpr std::string_view kTypeName = "setting.Type";
  constexpr Type() = default;
  constexpr explicit Type(int v) : v_(v) {}
  constexpr int value() const { return v_; }
  // "Invalid", "Boolean", ..., "Duration"; others abort with "unreachable".
  std::string String() const;
  friend constexpr bool operator==(Type, Type) = default;

 private:
  int v_ = 0;
};

inline constexpr Type kInvalidValue{0};
inline constexpr Type kBooleanValue{1};
inline constexpr Type kIntegerValue{2};
inline constexpr Type kStringValue{3};
inline constexpr Type kStringListValue{4};
inline constexpr Type kPreferenceOptionValue{5};
inline constexpr Type kVisibilityValue{6};
inline constexpr Type kDurationValue{7};

// Operating-system names; empty means every platform.
class PlatformList {
 public:
  PlatformList() = default;
  PlatformList(std::initializer_list<std::string> names) : names_(names) {}
  explicit PlatformList(std::vector<std::string> names) : names_(std::move(names)) {}

  const std::vector<std::string>& Names() const { return names_; }
  // True for an empty list, or when an entry names the current operating
  // system, ignoring letter case.
  bool HasCurrent() const;
  // An empty list stays empty; merging an empty list empties this one;
  // otherwise the union, sorted, equal neighbours collapsed.
  void MergeFrom(const PlatformList& other);

  friend bool operator==(const PlatformList&, const PlatformList&) = default;

 private:
  std::vector<std::string> names_;
};

class Definition {
 public:
  Definition(pkey::Key key, setting::Scope scope, setting::Type type, PlatformList platforms = {})
      : key_(std::move(key)), scope_(scope), typ_(type), platforms_(std::move(platforms)) {}

  const pkey::Key& Key() const { return key_; }
  setting::Scope Scope() const { return scope_; }
  setting::Type Type() const { return typ_; }
  const PlatformList& Platforms() const { return platforms_; }

 private:
  friend Result<std::map<pkey::Key, std::shared_ptr<const Definition>>> DefinitionMapOf(
      const std::vector<std::shared_ptr<const Definition>>& defs);
  pkey::Key key_;
  setting::Scope scope_;
  setting::Type typ_;
  PlatformList platforms_;
};

using DefinitionMap = std::map<pkey::Key, std::shared_ptr<const Definition>>;

// "(nil)" for an absent definition, else `Scope("key", Type)`.
std::string String(const Definition* d);
// The same definition, or equal key, type and scope; false when exactly one
// is absent.
bool Equal(const Definition* a, const Definition* b);

// A map of the definitions: equal definitions of one key merge their
// platforms; differing ones fail with "duplicate policy definition: %q". The
// definitions given are not changed.
Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<const Definition>>& defs);

// Every registered definition (none in this system), in no particular order,
// or the error of building the definition map (computed once).
Result<std::vector<std::shared_ptr<const Definition>>> Definitions();

// Makes Definitions return `defs` while it lives. For tests.
class ScopedDefinitionsForTest {
 public:
  explicit ScopedDefinitionsForTest(std::vector<std::shared_ptr<const Definition>> defs);
  ~ScopedDefinitionsForTest();
  ScopedDefinitionsForTest(const ScopedDefinitionsForTest&) = delete;
  ScopedDefinitionsForTest& operator=(const ScopedDefinitionsForTest&) = delete;
};

// A duration as JSON in units: "1h2m3s", "1.5s".
std::string MarshalDurationAsUnits(Duration d);

}  // namespace halvern::setting
