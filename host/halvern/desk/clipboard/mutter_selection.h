// File: host/halvern/desk/clipboard/mutter_selection.h
//
// `MutterSelection`: the clipboard of one GNOME remote-desktop session.
// Enabling it has Mutter report each new owner of the clipboard with the
// types it offers; reading asks the owner for one type over a pipe Mutter
// hands out, and offering our own content has Mutter ask for it, one
// transfer at a time, each time a client pastes. Transfers are served on a
// thread of this object's own, since Mutter's requests arrive on the bus's
// thread, which may not call back into the bus. Pipes are read and written
// with a deadline and a size cap: the other end is any client at all.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "host/halvern/desk/capture/mutter_session.h"

namespace velmora::desk {

class MutterSelection {
 public:
  using Bytes = std::vector<uint8_t>;
  // Our own content in one type; none refuses the transfer.
  using Source = std::function<std::optional<Bytes>(const std::string& mime)>;

  static halvern::Result<std::unique_ptr<MutterSelection>> Enable(const MutterSession& session, Source source);
  ~MutterSelection();
  MutterSelection(const MutterSelection&) = delete;
  MutterSelection& operator=(const MutterSelection&) = delete;

  // Owners other than this session seen so far.
  uint64_t Changes() HV_EXCLUDES(mu_);
  // The types the newest owner offers; empty while this session owns it.
  std::vector<std::string> Offered() HV_EXCLUDES(mu_);
  bool Ours() HV_EXCLUDES(mu_);
  // Makes this session the owner, offering types.
  halvern::Error Offer(const std::vector<std::string>& types) HV_EXCLUDES(mu_);
  // The owner's content in one type, at most cap bytes.
  halvern::Result<Bytes> Read(const std::string& mime, size_t cap);

 private:
  MutterSelection(std::shared_ptr<SessionBus> bus, std::string path, Source source);
  void OnOwnerChanged(sd_bus_message* m) HV_EXCLUDES(mu_);
  void Serve() HV_EXCLUDES(mu_);
  void Transfer(const std::string& mime, uint32_t serial);

  const std::shared_ptr<SessionBus> bus_;
  const std::string path_;
  const Source source_;
  std::unique_ptr<SessionBus::Subscription> owner_watch_;
  std::unique_ptr<SessionBus::Subscription> transfer_watch_;
  halvern::Mutex mu_;
  halvern::CondVar wake_;
  uint64_t changes_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> offered_ HV_GUARDED_BY(mu_);
  bool ours_ HV_GUARDED_BY(mu_) = false;
  std::deque<std::pair<std::string, uint32_t>> transfers_ HV_GUARDED_BY(mu_);
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  std::thread server_;
};

}  // namespace velmora::desk
