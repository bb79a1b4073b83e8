#include "app/ui/terminal/utf8_stream.h"

#include <QByteArrayView>
#include <QStringDecoder>

namespace velmora::terminal {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Where the incomplete character at the end of `bytes` starts, or its size
// when the last character is complete.
size_t IncompleteTail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if (IsContinuation(b)) continue;
    return SequenceLength(b) > back ? n - back : n;
  }
  return n;
}

}  // namespace

QString Utf8Stream::Decode(std::string_view bytes) {
  // Stateless: Qt's stateful decoder drops the byte after a character that
  // another chunk cut short, so the stream keeps that tail itself.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  return decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

void Utf8Stream::add(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  pending_.append(bytes);
  const size_t cut = IncompleteTail(pending_);
  const std::string rest = pending_.substr(cut);
  pending_.resize(cut);
  Emit(pending_);
  pending_ = rest;
}

void Utf8Stream::close() {
  if (closed_) return;
  closed_ = true;
  // One character cut short: one replacement, whatever its length so far.
  if (!pending_.empty() && sink_) sink_(QString(QChar(QChar::ReplacementCharacter)));
  pending_.clear();
}

void Utf8Stream::Emit(std::string_view bytes) {
  if (bytes.empty() || !sink_) return;
  sink_(Decode(bytes));
}

}  // namespace velmora::terminal
