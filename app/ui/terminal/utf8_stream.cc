#include "app/ui/terminal/utf8_stream.h"

#include <QByteArrayView>

namespace velmora::terminal {

void Utf8Stream::add(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  QString text = decoder_(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!text.isEmpty() && sink_) sink_(text);
}

void Utf8Stream::close() {
  if (closed_) return;
  closed_ = true;
  // The decoder has no end of input of its own: an ASCII byte after a
  // pending partial character turns that character into U+FFFD, and the
  // byte itself is dropped again.
  QString rest = decoder_(QByteArrayView("A", 1));
  rest.chop(1);
  if (!rest.isEmpty() && sink_) sink_(rest);
}

}  // namespace velmora::terminal
