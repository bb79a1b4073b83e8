// File: types/wire/json.h
//
// The JSON writer and pull reader that every wire record is encoded with.
//
// Writer appends to a std::string and manages commas itself; texts are
// written as the coordination server writes them (HTML characters, U+2028
// and U+2029 escaped; invalid UTF-8 as \ufffd, never an abort). Reader pulls
// values from a buffer straight into their destinations.
//
// Both keep the first error and ignore everything after it, so decoders can
// run to the end of a loop and test ok() once:
//
//   wire::Reader r(text);
//   r.ReadObject([&](std::string_view key) {
//     if (key == "n") r.ReadInt(&n); else r.Skip();
//   });
//   HV_RETURN_IF_ERROR(r.Finish());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace halvern::wire {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  void Null() { Raw("null"); }
  void Bool(bool b) { Raw(b ? std::string_view("true") : std::string_view("false")); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip digits: 2 for 2.0, 9223372036854776000 for 2^63,
  // 1e-7, 1e+21. NaN and infinities have no JSON form and fail.
  void Real(double v);
  void String(std::string_view s);
  // Standard base64 with padding, quoted.
  void Bytes(const void* data, size_t n);
  // A value that is already JSON text (the caller vouches for it).
  void Raw(std::string_view json) {
    Sep();
    out_.append(json);
    comma_ = true;
  }
  // Compacts and checks raw JSON text before writing it; invalid text fails.
  void RawChecked(std::string_view json);

  void BeginObject() {
    Sep();
    out_ += '{';
    comma_ = false;
  }
  void EndObject() {
    out_ += '}';
    comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_ += '[';
    comma_ = false;
  }
  void EndArray() {
    out_ += ']';
    comma_ = true;
  }
  // An object member name; the next value written is its value.
  void Key(std::string_view k) {
    String(k);
    out_ += ':';
    comma_ = false;
  }
  // A member name that needs no escaping, written as "k":.
  void PlainKey(std::string_view quoted_with_colon) {
    Sep();
    out_.append(quoted_with_colon);
    comma_ = false;
  }

  // Marks the encoding as failed; the first error is kept.
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  std::string& buffer() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep() {
    if (comma_) out_ += ',';
  }

  std::string out_;
  bool comma_ = false;
  Error err_;
};

// What one decode may take in. Decoded records can be far larger than their
// text ({} becomes a whole record), so outside input is bounded by its size,
// by the array elements and object members it holds, and by the memory the
// decoded lists, maps and records take. The defaults fit a network map of
// some twenty thousand peers; callers with other needs pass their own.
struct ReadLimits {
  size_t max_bytes = size_t{64} << 20;
  size_t max_elements = size_t{1} << 20;  // summed over the whole text
  size_t max_memory = size_t{128} << 20;  // bytes, as charged by decoders
};

class Reader {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  // Nesting deeper than this fails, so hostile input cannot exhaust memory.
  static constexpr int kMaxDepth = 10000;

  explicit Reader(std::string_view in, ReadLimits limits = {});

  // The kind of the next value (whitespace skipped); kInvalid at the end of
  // input or on a byte that cannot start a value.
  Kind Peek();
  // Consumes null and returns true when the next value is null.
  bool TryNull();

  void ReadBool(bool* out);
  // The text of a number, checked against the JSON grammar.
  std::string_view ReadNumberText();
  void ReadInt(int64_t* out, std::string_view type = "integer");
  void ReadUint(uint64_t* out, std::string_view type = "unsigned integer");
  void ReadReal(double* out);
  // A string's contents, unescaped; invalid UTF-8 and lone surrogates become
  // U+FFFD. The view is valid until the next read.
  std::string_view ReadStringView();
  void ReadString(std::string* out) { out->assign(ReadStringView()); }
  // Standard base64 with padding inside a string (line breaks ignored).
  template <typename Bytes>
  void ReadBytes(Bytes* out) {
    std::string_view s = ReadStringView();
    if (!ok()) return;
    out->clear();
    DecodeBase64(s, [&](uint8_t b) { out->push_back(static_cast<typename Bytes::value_type>(b)); });
  }
  // The raw text of the next value, syntax checked.
  std::string_view ReadRaw();
  void Skip() { ReadRaw(); }

  // Calls on_key(key) for each member; on_key must read the member's value.
  // The key view is valid until on_key returns.
  template <typename F>
  void ReadObject(F&& on_key) {
    if (!Enter('{', "object")) return;
    if (ConsumeIf('}')) return Leave();
    do {
      if (!CountElement()) return;
      std::string_view key = ReadKey();
      if (!ok()) return;
      on_key(key);
      if (!ok()) return;
    } while (ConsumeIf(','));
    Expect('}', "after object key:value pair");
    Leave();
  }
  // Calls on_element() for each element; it must read the element.
  template <typename F>
  void ReadArray(F&& on_element) {
    if (!Enter('[', "array")) return;
    if (ConsumeIf(']')) return Leave();
    do {
      if (!CountElement()) return;
      on_element();
      if (!ok()) return;
    } while (ConsumeIf(','));
    Expect(']', "after array element");
    Leave();
  }

  // A strict reader fails on object members that the record being read
  // lacks (`json: unknown field "name"`); by default they are skipped.
  void DisallowUnknownFields() { strict_ = true; }
  // Skips the value of a member the record lacks, or fails when strict.
  void UnknownField(std::string_view key);

  // Charges what a decoded element or record takes in memory; false (and
  // failed) past the limit.
  bool Charge(size_t bytes);

  // Fails unless only whitespace is left; returns the first error.
  Error Finish();

  // A value of the wrong kind for type: "json: cannot unmarshal <kind> into
  // field <Record.Field> of type <type>" (or "into value of type" outside
  // records). TypeError peeks at the value to name its kind.
  void TypeError(std::string_view type) { TypeErrorFor(Peek(), type); }
  void TypeErrorFor(Kind got, std::string_view type);
  void Mismatch(std::string_view value, std::string_view type);
  void Fail(Error err) {
    if (!err_) {
      err_ = std::move(err);
      p_ = end_;
    }
  }
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  // Set by record decoders so errors can name the field ("Node.Key").
  void SetField(std::string_view record, std::string_view field) {
    record_ = record;
    field_ = field;
  }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool ConsumeIf(char c) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void Expect(char c, std::string_view context);
  bool Enter(char open, std::string_view what);
  void Leave() { --depth_; }
  // False (and failed) once the text holds more elements than allowed.
  bool CountElement();
  std::string_view ReadKey();
  std::string_view ScanString(std::string* scratch);
  void SyntaxError(std::string_view context);
  template <typename F>
  void DecodeBase64(std::string_view s, F&& put);
  bool DecodeBase64Quad(std::string_view s, size_t* i, uint8_t* out, int* n);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  ReadLimits limits_;
  size_t elements_ = 0;
  size_t memory_ = 0;
  std::string scratch_;
  std::string key_scratch_;
  std::string_view record_;
  std::string_view field_;
  bool strict_ = false;
  Error err_;
};

template <typename F>
void Reader::DecodeBase64(std::string_view s, F&& put) {
  size_t i = 0;
  uint8_t buf[3];
  int n = 0;
  while (i < s.size()) {
    if (!DecodeBase64Quad(s, &i, buf, &n)) return;
    for (int k = 0; k < n; ++k) put(buf[k]);
  }
}

// Compact JSON text re-laid with one member or element per line, each level
// indented by one more `indent` and nothing before the first; empty objects
// and arrays stay {} and []. The text must be valid JSON.
std::string Indent(std::string_view compact, std::string_view indent);

// Folds ASCII letters (and the two non-ASCII letters that fold onto ASCII,
// U+212A KELVIN SIGN and U+017F LONG S) when comparing member names.
bool EqualFoldKey(std::string_view got, std::string_view want);

}  // namespace halvern::wire
