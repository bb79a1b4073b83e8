/*
 * Turns one logged line plus its metadata into one line of JSON, appended to the caller's string.
 * AppendTextOrJSON picks the form: a line the scanner accepts as an object keeps its members, and
 * others go through AppendTextRecord. The helpers write each member with a comma after it, and
 * whoever closes an object first removes the last comma. Metadata holds views, so the strings
 * behind them must live until AppendMetadata returns.
 */
#include "logtail/record.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/sprintf.h"
#include "base/utf8.h"

namespace halvern::logtail {
namespace {

constexpr std::string_view kRecordTrimBytes = " \t\r\n,:";

// Bytes before `floor` are never removed, which protects what the caller's buffer held earlier.
void TrimRightInPlace(std::string& s, size_t floor, bool with_punct) {
  while (s.size() > floor) {
    const char c = s.back();
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space && !(with_punct && (c == ',' || c == ':'))) break;
    s.pop_back();
  }
}

void RemoveTrailingComma(std::string& out) {
  if (!out.empty() && out.back() == ',') out.pop_back();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (d.valid) {
        out.append(s.substr(i, d.size));
      } else {
        utf8::AppendRune(out, utf8::kRuneError);
      }
      // Invalid input advances by the decoder's size as well, so the loop relies on that size
      // being at least 1.
      i += d.size;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      AppendHexByte(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void AppendTruncatedString(std::string& out, std::string_view s, size_t n) {
  if (s.size() <= n) {
    AppendJSONString(out, s);
    return;
  }
  // The limit counts source bytes, before escaping. For "a", C3 A9, "b" and n = 3, the last kept
  // byte is a continuation, so the cut steps back over A9 and then C3 to 1, and the mark reads +3.
  // With n = 2 the last kept byte is the lead C3, which also gives 1.
  size_t cut = n;
  auto is_cont = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto is_lead = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0xC0; };
  if (cut > 0 && is_cont(cut - 1)) {
    while (cut > 0 && is_cont(cut - 1)) --cut;
    if (cut > 0 && is_lead(cut - 1)) --cut;
  } else if (cut > 0 && is_lead(cut - 1)) {
    --cut;
  }
  AppendJSONString(out, s.substr(0, cut));
  out.pop_back();  // the closing quotation mark
  out.append("\xE2\x80\xA6+");
  out.append(std::to_string(s.size() - cut));
  out.push_back('"');
}

void AppendMetadata(std::string& out, const Metadata& m) {
  const bool has_error = !m.error_detail.empty() || !m.error_bad_data.empty();
  // Opened only when at least one member will follow, so an empty "logtail" object is never
  // written.
  if (m.client_time || m.proc_id != 0 || m.proc_seq != 0 || has_error) {
    out.append("\"logtail\":{");
    if (m.client_time) {
      out.append("\"client_time\":\"");
      m.client_time->UTC().AppendRFC3339Nano(out);
      out.append("\",");
    }
    if (m.proc_id != 0) out.append("\"proc_id\":").append(std::to_string(m.proc_id)).push_back(',');
    if (m.proc_seq != 0) out.append("\"proc_seq\":").append(std::to_string(m.proc_seq)).push_back(',');
    if (has_error) {
      out.append("\"error\":{");
      if (!m.error_detail.empty()) {
        out.append("\"detail\":");
        AppendJSONString(out, m.error_detail);
        out.push_back(',');
      }
      // Inserted without quoting or checks: the caller must pass one complete JSON value, or the
      // whole record stops being valid JSON.
      if (!m.error_bad_data.empty()) out.append("\"bad_data\":").append(m.error_bad_data).push_back(',');
      RemoveTrailingComma(out);
      out.append("},");
    }
    RemoveTrailingComma(out);
    out.append("},");
  }
  if (!m.metrics.empty()) out.append("\"metrics\":\"").append(m.metrics).append("\",");
  // The range keeps the level to one digit, which the character arithmetic below depends on. Level
  // 0 leaves no "v" member.
  if (m.level >= 1 && m.level <= 9) {
    out.append("\"v\":");
    out.push_back(static_cast<char>('0' + m.level));
    out.push_back(',');
  }
}

void AppendTextRecord(std::string& out, std::string_view text, const Metadata& m) {
  out.push_back('{');
  AppendMetadata(out, m);
  if (text.empty()) {
    // With no metadata either, there is no comma to remove and the record is "{}".
    RemoveTrailingComma(out);
  } else {
    out.append("\"text\":");
    AppendTruncatedString(out, text, kMaxTextSize);
  }
  out.append("}\n");
}

void AppendTextOrJSON(std::string& out, JSONScanner& scanner, std::string_view text, const Metadata& m,
                      size_t max_upload_size, const std::function<std::string()>& metrics) {
  std::optional<ObjectScan> scan;
  // The scanner would accept leading white space, but a line that starts with it becomes a text
  // record.
  if (!text.empty() && text.front() == '{') scan = scanner.ScanObject(text);
  if (!scan) {
    // Declared outside the `if` because with_metrics keeps a view of it until the record is
    // written.
    std::string delta;
    Metadata with_metrics = m;
    if (metrics) {
      delta = metrics();
      with_metrics.metrics = delta;
    }
    AppendTextRecord(out, text, with_metrics);
    return;
  }
  const size_t limit = max_upload_size == 0 ? kDefaultMaxUploadSize : max_upload_size;
  Metadata meta = m;
  // A JSON record carries no "metrics", even when the caller filled the field in.
  meta.metrics = {};
  if (text.size() > limit) {
    const std::string detail = Sprintf("entry too large: %d bytes", text.size());
    std::string bad_data;
    AppendTruncatedString(bad_data, text, limit / 6);
    meta.error_detail = detail;
    meta.error_bad_data = bad_data;
    out.push_back('{');
    AppendMetadata(out, meta);
    RemoveTrailingComma(out);
    out.append("}\n");
    return;
  }
  const size_t start = out.size();
  out.push_back('{');
  if (!scan->logtail) {
    AppendMetadata(out, meta);
    out.append(text.substr(1));
  } else {
    const MemberSpan& span = *scan->logtail;
    meta.error_detail = "duplicate logtail member";
    // The span starts right after the name, so it still holds the colon: `: {"k":"v"}` is trimmed
    // to `{"k":"v"}`. No JSON value starts or ends with a trimmed byte.
    meta.error_bad_data = ascii::Trim(text.substr(span.name_end, span.value_end - span.name_end), kRecordTrimBytes);
    AppendMetadata(out, meta);
    const std::string_view before = ascii::TrimRight(text.substr(1, span.prev_end - 1), kRecordTrimBytes);
    const std::string_view after = ascii::TrimLeft(text.substr(span.value_end), kRecordTrimBytes);
    out.append(before);
    // Both neighbours lost their commas to the trimming, so one is put back only when members
    // remain on both sides. A `}` at the front means the removed member was the last one.
    if (!before.empty() && after.front() != '}') out.push_back(',');
    out.append(after);
  }
  // White space after the object has to go first, so that the byte popped next is really the
  // brace.
  TrimRightInPlace(out, start + 1, false);
  out.pop_back();  // the object's closing brace
  // For `{}` with level 3 the buffer now ends in `"v":3,`; this drops the comma that
  // AppendMetadata left with no member after it.
  TrimRightInPlace(out, start + 1, true);
  out.append("}\n");
}

}  // namespace halvern::logtail
