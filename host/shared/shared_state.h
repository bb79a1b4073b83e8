// File: host/shared/shared_state.h
//
// The status store the app host and the helper share: the text last written
// is the whole of the status file. Only the helper's teardown writes it.
#pragma once

#include <string>
#include <string_view>

namespace velmora::helper {

class SharedState {
 public:
  // $XDG_DATA_HOME/velmora/velmora-status.json ($HOME/.local/share when
  // unset) for the host; /var/lib/velmora-helper/velmora-status.json for the
  // root helper.
  static std::string HostStatusFilePath();
  static constexpr std::string_view kHelperStatusFilePath = "/var/lib/velmora-helper/velmora-status.json";

  explicit SharedState(std::string status_file_path) : path_(std::move(status_file_path)) {}

  // Replaces the file's content with text, creating its folders. A failure
  // leaves the old file whole and writes one "SharedState.write: " line to
  // standard error; the caller is not told.
  void Write(std::string_view text) const;

  const std::string& status_file_path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::helper
