// File: app/bridge/halvern/json_read.h
//
// Reading the engine's JSON replies into records, on app/util/json_strict. A missing key and a null
// value give the field's default; a value of another JSON type makes the
// whole record fail with a TypeError (no partial record). Integer fields
// take the integer part of any JSON number, truncated toward zero, unless
// they are integer-only; a number outside the field's range is a TypeError.
//
//   HV_ASSIGN_OR_RETURN(Json doc, DecodeObject(text));
//   JsonReader r(doc);
//   Rec rec{r.Text("name"), r.Int("size")};
//   if (r.error()) return r.error();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/json_strict.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::bridge {

using util::Json;

// The decoded text; a FormatError carrying the parser's text when it is not
// valid JSON.
halvern::Result<Json> Decode(std::string_view text);
// The TypeError of a value that should have been a JSON object.
halvern::Error NotAnObject(const Json& v);
// As Decode, and the value must be a JSON object (else a TypeError).
halvern::Result<Json> DecodeObject(std::string_view text);

// Reads the keys of one JSON object. The first type mismatch is remembered
// and every later read gives its default, so a record is read in one pass
// and checked once.
class JsonReader {
 public:
  // obj must be a JSON object; it outlives the reader.
  explicit JsonReader(const Json& obj) : obj_(obj) {}

  std::string Text(std::string_view key, std::string_view def = "");
  bool Bool(std::string_view key, bool def = false);
  int64_t Int(std::string_view key, int64_t def = 0);
  // Integer-only: 8080.0 is a TypeError.
  int64_t WholeInt(std::string_view key, int64_t def = 0);
  double Real(std::string_view key, double def = 0.0);
  std::optional<std::string> OptText(std::string_view key);
  std::optional<bool> OptBool(std::string_view key);
  std::optional<int64_t> OptInt(std::string_view key);
  std::optional<int64_t> OptWholeInt(std::string_view key);
  // The text form of every item of an array (5 -> "5", null -> "null");
  // another non-null value is a TypeError.
  std::vector<std::string> TextForms(std::string_view key);
  // An array of texts; another item, or a non-null value that is not an
  // array, is a TypeError.
  std::vector<std::string> Texts(std::string_view key);
  // An array of JSON objects; null or missing gives none, another value or an
  // item that is not an object a TypeError.
  std::vector<const Json*> Objects(std::string_view key);
  // The value under key, null when missing or null. Reading it is the
  // caller's business.
  const Json* Find(std::string_view key) const;

  // Records a mismatch found by the caller's own reading, or the error of a
  // nested record; the first one is kept.
  void Mismatch(std::string_view key, std::string_view want);
  void Propagate(halvern::Error err) {
    if (!error_) error_ = std::move(err);
  }
  halvern::Error error() const { return error_; }

 private:
  // The value under key when it has the wanted type; null when missing or
  // null, and after a mismatch (which it records).
  template <typename Check>
  const Json* Typed(std::string_view key, std::string_view want, Check is);
  std::optional<int64_t> Integer(std::string_view key, bool whole);
  // The value of a json_strict reader; its failure becomes the TypeError.
  template <typename T>
  std::optional<T> Strict(halvern::Result<std::optional<T>> read);

  const Json& obj_;
  halvern::Error error_;
};

// Decodes an object and reads it with read(JsonReader&) -> T: the record, or
// the decoding error or the first type error.
template <typename T, typename Read>
halvern::Result<T> ReadRecord(std::string_view text, Read read) {
  HV_ASSIGN_OR_RETURN(Json doc, DecodeObject(text));
  JsonReader r(doc);
  T rec = read(r);
  if (r.error()) return r.error();
  return rec;
}

// As ReadRecord, for an object already decoded (a TypeError for another value).
template <typename T, typename Read>
halvern::Result<T> ReadRecordMap(const Json& obj, Read read) {
  if (!obj.is_object()) return NotAnObject(obj);
  JsonReader r(obj);
  T rec = read(r);
  if (r.error()) return r.error();
  return rec;
}

// The texts among the items of an array, in order; anything that is not an
// array gives none.
std::vector<std::string> StringItems(const Json* v);
// The integer part of a JSON number, nothing for a number outside int64 (or
// with a fraction when whole).
std::optional<int64_t> IntegerPart(const Json& v, bool whole);
// The text form of a JSON value: a text as it stands, others as JSON.
std::string TextForm(const Json& v);

}  // namespace velmora::bridge
