// JSON forms of origins, raw values and raw items.
#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "types/logger/json.h"
#include "util/syspolicy/setting/setting.h"

namespace halvern::setting {
namespace {

using nlohmann::json;

void Str(std::string& out, std::string_view s) { logger::json_internal::AppendString(out, s); }

// The parsed value, or an error for text that is not JSON.
Result<json> Parse(std::string_view raw) {
  // With exceptions off, the library reports bad text as a discarded value, so this check must
  // come before any other use of j.
  json j = json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Errorf("invalid JSON: %q", raw);
  return j;
}

}  // namespace

std::string Origin::MarshalJSON() const {
  std::string out = "{";
  if (!name_.empty()) {
    out += "\"Name\":";
    Str(out, name_);
    out += ',';
  }
  // Scope is written even for the device scope, so the name can add its own comma without looking
  // ahead.
  out += "\"Scope\":";
  Str(out, scope_.MarshalText());
  out += '}';
  return out;
}

Error Origin::UnmarshalJSON(std::string_view raw) {
  HV_ASSIGN_OR_RETURN(json j, Parse(raw));
  if (!j.is_object()) return Errorf("origin: want a JSON object, got %s", j.type_name());
  // Fields are read into a local origin and moved in at the end, so a failure part way leaves the
  // object as it was. Missing or null fields keep their defaults: {} reads as a nameless origin at
  // the device scope.
  Origin o;
  if (auto it = j.find("Name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("origin: Name is not a string");
    o.name_ = it->get<std::string>();
  }
  if (auto it = j.find("Scope"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("origin: Scope is not a string");
    HV_RETURN_IF_ERROR(o.scope_.UnmarshalText(it->get<std::string>()));
  }
  *this = std::move(o);
  return Error();
}

std::string RawValue::MarshalJSON() const {
  auto [v, ok] = v_.GetOk();
  if (!ok) return "null";
  std::string out;
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          Str(out, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          // MarshalDurationAsUnits returns text that already has its quotes, so it is appended as
          // it is. Passing it through Str would quote it twice.
          out += MarshalDurationAsUnits(x);
        } else if constexpr (std::is_same_v<T, ptype::PreferenceOption> || std::is_same_v<T, ptype::Visibility>) {
          Str(out, x.String());
        } else {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            Str(out, x[i]);
          }
          out += ']';
        }
      },
      v);
  return out;
}

Error RawValue::UnmarshalJSON(std::string_view raw) {
  // Cleared before parsing, so each failure below leaves the value unset instead of keeping the
  // old one.
  v_.Clear();
  HV_ASSIGN_OR_RETURN(json j, Parse(raw));
  switch (j.type()) {
    case json::value_t::string: v_.Set(Data(j.get<std::string>())); return Error();
    // The parser gives this type to whole numbers from 0 to 18446744073709551615. -1 arrives as
    // number_integer, and 1.5 or a larger whole number as number_float, which are refused.
    case json::value_t::number_unsigned: v_.Set(Data(j.get<uint64_t>())); return Error();
    case json::value_t::number_integer:
    case json::value_t::number_float:
      return Errorf("cannot read %s as an unsigned 64-bit integer", j.dump());
    case json::value_t::boolean: v_.Set(Data(j.get<bool>())); return Error();
    // The result is a set, empty list. An unset value written as null therefore comes back as set.
    case json::value_t::null: v_.Set(Data(std::vector<std::string>{})); return Error();
    case json::value_t::array: {
      std::vector<std::string> list;
      for (const json& e : j) {
        if (!e.is_string()) return Errorf("cannot read %s as a list of texts", j.dump());
        list.push_back(e.get<std::string>());
      }
      v_.Set(Data(std::move(list)));
      return Error();
    }
    case json::value_t::object: return Errorf("unexpected token: %v", "{");
    default: return Errorf("unexpected JSON value %s", j.dump());
  }
}

std::string RawItem::MarshalJSON() const {
  std::string out = "{";
  auto sep = [&out] {
    // A length above 1 means that a member already follows the opening brace.
    if (out.size() > 1) out += ',';
  };
  // An unset value is left out, not written as null, because null would read back as an empty
  // list.
  if (value_.IsSet()) {
    sep();
    out += "\"Value\":" + value_.MarshalJSON();
  }
  if (err_) {
    sep();
    out += "\"Error\":";
    Str(out, err_->Message());
  }
  if (origin_) {
    sep();
    out += "\"Origin\":" + origin_->MarshalJSON();
  }
  out += '}';
  return out;
}

halvern::Error RawItem::UnmarshalJSON(std::string_view raw) {
  HV_ASSIGN_OR_RETURN(json j, Parse(raw));
  if (!j.is_object()) return Errorf("raw item: want a JSON object, got %s", j.type_name());
  RawItem item;
  // Null is passed on here, unlike for the two members below: "Value":null gives an empty list,
  // while a missing Value stays unset.
  if (auto it = j.find("Value"); it != j.end()) HV_RETURN_IF_ERROR(item.value_.UnmarshalJSON(it->dump()));
  if (auto it = j.find("Error"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("raw item: Error is not a string");
    item.err_ = NewErrorText(it->get<std::string>());
  }
  if (auto it = j.find("Origin"); it != j.end() && !it->is_null()) {
    setting::Origin o;
    HV_RETURN_IF_ERROR(o.UnmarshalJSON(it->dump()));
    item.origin_ = std::move(o);
  }
  *this = std::move(item);
  // The namespace is needed because plain Error() would call this class's accessor.
  return halvern::Error();
}

}  // namespace halvern::setting
