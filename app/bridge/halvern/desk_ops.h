// File: app/bridge/halvern/desk_ops.h
//
// Beside the remote-desktop operations of `Halvern` (desk_ops.cc): merging
// a poll's file-transfer updates into the list a viewer shows.
#pragma once

#include <memory>
#include <vector>

#include "app/bridge/halvern/desk_records.h"

namespace velmora::bridge {

using DeskTransferList = std::shared_ptr<const std::vector<DeskFileTransfer>>;

// An empty batch gives current itself. Otherwise a new list: current's
// entries in order, each update replacing the first entry of its id in
// place, and updates whose id current does not hold appended in batch order.
// current is left as it was.
DeskTransferList upsertDeskTransfers(const DeskTransferList& current, const std::vector<DeskFileTransfer>& batch);

}  // namespace velmora::bridge
