// File: util/set/set_json.h
//
// JSON forms of Set (nlohmann-json; include only where JSON is made).
// A set is written as an array in the order of Slice(); an absent or empty
// set as []. Reading replaces the members: null and [] give a present, empty
// set; anything but an array (or null) is an error and keeps the old members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/views/views_json.h"
#include "util/set/set.h"

namespace halvern::set {

template <typename T, typename H>
nlohmann::json ToJSON(const Set<T, H>& s) {
  nlohmann::json a = nlohmann::json::array();
  for (const T& v : s.Slice()) a.push_back(views::ToJSON(v));
  return a;
}

template <typename T, typename H>
Result<std::string> MarshalJSON(const Set<T, H>& s) {
  return views::DumpJSON(ToJSON(s));
}

template <typename T, typename H>
Error UnmarshalJSONFrom(const nlohmann::json& j, Set<T, H>* s) {
  std::vector<T> members;
  if (!j.is_null()) {
    if (!j.is_array()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a set");
    HV_RETURN_IF_ERROR(views::FromJSON(j, &members));
  }
  *s = Set<T, H>::SetOf(members);
  return Error();
}

template <typename T, typename H>
Error UnmarshalJSON(std::string_view data, Set<T, H>* s) {
  HV_ASSIGN_OR_RETURN(nlohmann::json j, views::ParseJSON(data));
  return UnmarshalJSONFrom(j, s);
}

}  // namespace halvern::set
