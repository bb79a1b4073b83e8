// File: app/ui/terminal/utf8_stream.h
//
// `Utf8Stream`: output bytes to text, chunk by chunk: a character split
// between two chunks comes out once, whole, when its rest arrives, and
// malformed bytes come out as U+FFFD; the text of any split equals that of
// the whole. Each chunk's text goes to the sink.
#pragma once

#include <QString>
#include <functional>
#include <string>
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

  // The bytes as one whole stream would give them.
  static QString Decode(std::string_view bytes);

 private:
  void Emit(std::string_view bytes);

  std::function<void(const QString&)> sink_;
  std::string pending_;  // the start of a character cut at the chunk's end
  bool closed_ = false;
};

}  // namespace velmora::terminal
