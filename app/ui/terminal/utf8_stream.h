// File: app/ui/terminal/utf8_stream.h
//
// `Utf8Stream`: output bytes to text, chunk by chunk: a character split
// between two chunks comes out once, whole, when its rest arrives, and
// malformed bytes come out as U+FFFD. Each chunk's text goes to the sink.
#pragma once

#include <QString>
#include <QStringDecoder>
#include <functional>
#include <string_view>

namespace velmora::terminal {

class Utf8Stream {
 public:
  explicit Utf8Stream(std::function<void(const QString&)> sink) : sink_(std::move(sink)) {}

  void add(std::string_view bytes);
  // Ends the stream: a character still incomplete comes out as U+FFFD.
  // Nothing reaches the sink afterwards.
  void close();
  bool closed() const { return closed_; }

 private:
  std::function<void(const QString&)> sink_;
  QStringDecoder decoder_{QStringDecoder::Utf8};
  bool closed_ = false;
};

}  // namespace velmora::terminal
