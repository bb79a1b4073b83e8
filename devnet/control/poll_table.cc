/*
 * Keeps each open poll in two places under one lock: a multimap by node id, which tells who is
 * online, and a slot of the keep-alive wheel, which NextDue walks one slot per call. Joining
 * enters both and every removal clears both.
 */
#include "devnet/control/poll_table.h"

#include <algorithm>

namespace halvern::devcontrol {

PollTable::PollTable(size_t slots) {
  WriterLock lk(mu_);
  wheel_.resize(slots);
}

void PollTable::Join(const std::shared_ptr<Poll>& p) {
  WriterLock lk(mu_);
  polls_.emplace(p->node.value(), p);
  // The slot just behind wheel_next_: with 4 slots and wheel_next_ 0 it is (0 + 3) % 4 = 3. Adding
  // the size first keeps the unsigned sum from wrapping.
  p->slot = (wheel_next_ + wheel_.size() - 1) % wheel_.size();
  wheel_[p->slot].push_back(p);
}

bool PollTable::Leave(const std::shared_ptr<Poll>& p, bool* last) {
  WriterLock lk(mu_);
  auto [b, e] = polls_.equal_range(p->node.value());
  bool found = false;
  for (auto it = b; it != e; ++it) {
    if (it->second == p) {
      polls_.erase(it);
      found = true;
      break;
    }
  }
  // TakeNode or TakeAll may have removed the poll already; *last then stays unwritten.
  if (!found) return false;
  UnslotLocked(p);
  *last = !polls_.contains(p->node.value());
  return true;
}

std::vector<std::shared_ptr<Poll>> PollTable::TakeNode(corvcfg::NodeID id) {
  std::vector<std::shared_ptr<Poll>> own;
  WriterLock lk(mu_);
  auto [b, e] = polls_.equal_range(id.value());
  for (auto it = b; it != e; ++it) {
    own.push_back(it->second);
    UnslotLocked(it->second);
  }
  polls_.erase(b, e);
  return own;
}

std::vector<std::shared_ptr<Poll>> PollTable::TakeAll() {
  std::vector<std::shared_ptr<Poll>> polls;
  WriterLock lk(mu_);
  for (auto& [id, p] : polls_) polls.push_back(p);
  polls_.clear();
  for (auto& slot : wheel_) slot.clear();
  return polls;
}

std::vector<std::shared_ptr<Poll>> PollTable::All() {
  std::vector<std::shared_ptr<Poll>> polls;
  ReaderLock lk(mu_);
  polls.reserve(polls_.size());
  for (auto& [id, p] : polls_) polls.push_back(p);
  return polls;
}

std::vector<std::shared_ptr<Poll>> PollTable::NextDue() {
  WriterLock lk(mu_);
  // A copy, so the polls keep their slot for the next turn.
  std::vector<std::shared_ptr<Poll>> due = wheel_[wheel_next_];
  wheel_next_ = (wheel_next_ + 1) % wheel_.size();
  return due;
}

size_t PollTable::Count() {
  ReaderLock lk(mu_);
  return polls_.size();
}

bool PollTable::Empty() {
  ReaderLock lk(mu_);
  return polls_.empty();
}

bool PollTable::IsOnline(corvcfg::NodeID id) {
  ReaderLock lk(mu_);
  return polls_.contains(id.value());
}

void PollTable::UnslotLocked(const std::shared_ptr<Poll>& p) {
  auto& slot = wheel_[p->slot];
  // Order within a slot carries no meaning, so the last entry fills the gap.
  if (auto it = std::find(slot.begin(), slot.end(), p); it != slot.end()) {
    *it = std::move(slot.back());
    slot.pop_back();
  }
}

}  // namespace halvern::devcontrol
