// File: app/ui/terminal/terminal_cwd_observer.h
//
// `TerminalCwdObserver`: watches a shell's output for OSC 7 working-
// directory reports ("ESC ] 7 ; file://host/path" ended by BEL or ESC \)
// and hands each directory to `onCwd`. It only watches: the bytes still go
// to the emulator unchanged. Reports may be split over any number of
// chunks; a body longer than 16384 bytes is skipped up to its terminator.
//
//   TerminalCwdObserver cwd([&](const QString& dir) { tab.cwd = dir; });
//   cwd.add(output);
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::terminal {

class TerminalCwdObserver {
 public:
  static constexpr size_t kMaxBody = 16384;

  explicit TerminalCwdObserver(std::function<void(const QString&)> onCwd) : on_cwd_(std::move(onCwd)) {}

  void add(std::string_view bytes);
  // Back to the ground state, forgetting a report half read.
  void reset();

  // The directory an OSC body ("7;file://...") reports, or none.
  static std::optional<QString> directoryOf(std::string_view body);

 private:
  enum class State : uint8_t { kGround, kEscape, kBody, kStringTerminator, kDiscard, kDiscardStringTerminator };

  void finish();

  std::function<void(const QString&)> on_cwd_;
  std::string body_;
  State state_ = State::kGround;
};

}  // namespace velmora::terminal
