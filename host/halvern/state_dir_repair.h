// File: host/halvern/state_dir_repair.h
//
// `StateDirRepair`: before a start, gives the engine's state directory back
// to the current user when another user owns it (left behind by a run as
// root). `NoStateDirRepair` stands in while no helper is wired: it finds no
// foreign owner.
#pragma once

#include <string>

namespace velmora::core {

class StateDirRepair {
 public:
  virtual ~StateDirRepair() = default;
  // Whether state_dir belongs to a user other than this process's.
  virtual bool HasForeignOwner(const std::string& state_dir) = 0;
  // Blocks until the ownership is repaired or the repair failed; either way
  // the start goes on, and an engine the ownership still stops reports it.
  virtual bool Repair(const std::string& state_dir) = 0;
};

class NoStateDirRepair final : public StateDirRepair {
 public:
  bool HasForeignOwner(const std::string&) override { return false; }
  bool Repair(const std::string&) override { return true; }
};

}  // namespace velmora::core
