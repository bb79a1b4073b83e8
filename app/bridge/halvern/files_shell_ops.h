// File: app/bridge/halvern/files_shell_ops.h
//
// Beside the remote-files and remote-shell operations of `Halvern`
// (files_shell_ops.cc): the progress filter of one transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/halvern/files_shell_records.h"

namespace velmora::bridge {

// Picks one transfer's progress out of "sftpTransfers" events: the first
// entry with its id, only when its bytes or total differ from the last one
// handed out. The very first match always passes.
class SftpProgressFilter {
 public:
  explicit SftpProgressFilter(std::string transfer_id) : id_(std::move(transfer_id)) {}
  std::optional<SftpTransferProgress> Next(const std::vector<SftpTransferProgress>& event);

 private:
  const std::string id_;
  // Nothing handed out yet: a first match passes whatever its values.
  std::optional<std::pair<int64_t, int64_t>> last_;
};

}  // namespace velmora::bridge
