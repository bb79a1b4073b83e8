// File: app/ui/messages/chat_page.h
//
// `CorvdropPage`: the messages page of the main window. One conversation
// per peer of the message store, the timeline of the chosen one beside the
// list (from 735 pixels), in its place (from 520 with one chosen) or pushed
// over it (below); new conversations, a text broadcast to every online
// device, and the files peers dropped on this device that still wait in
// the engine's inbox, saved from here. Waiting files no stored message
// describes form the unknown-sender conversation (empty peer id).
//
// The page refreshes the waiting files and peers once per new engine status
// while the engine runs, on the timeline's refresh button and after each
// save. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "app/ui/messages/chat_timeline.h"

namespace velmora::kit {
class PageStack;
}

namespace velmora::messages {

struct ChatPageDeps {
  state::TunnelControl& tunnel;
  // Clears the navigation's unseen-files badge.
  std::function<void()> markIncomingSeen;
  bridge::Halvern& halvern;
  state::PersistedMessagesStore& store;
  kit::FileDialogs& dialogs;
  std::string documentsDir;
  // The account's devices as the service lists them, shares with it
  // included: the engine lists only the account's own. Unset: none.
  std::function<util::Pending<std::vector<bridge::PeerInfo>>()> accountDevices;
};

class CorvdropPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kClearedPeersKey[] = "velmora.corvdrop.cleared_peers";

  explicit CorvdropPage(ChatPageDeps deps, QWidget* parent = nullptr);
  ~CorvdropPage() override;

  ChatLayout layoutShown() const { return layout_; }
  // The conversation the wide or middle layout shows, if any.
  std::optional<std::string> shownPeerId() const;
  ChatTimeline* timeline() const { return timeline_; }
  // The timeline pushed over the list in the narrow layout, if any.
  ChatTimeline* pushedTimeline() const { return pushed_; }
  const std::vector<bridge::CorvdropIncoming>& waiting() const { return waiting_; }
  std::vector<bridge::CorvdropIncoming> visibleWaiting() const;
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::string>& clearedPeerIds() const { return cleared_; }

  void openConversation(const std::string& peerId);
  void startNewConversation();
  void accept(const state::FileMessage& entry);
  void refresh(std::optional<int64_t> seq, bool showLoading);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void MaybeRefresh(bool force);
  void OnMessages();
  void ClearUnknownPeer();
  void PersistCleared();
  void Broadcast(std::vector<bridge::PeerInfo> candidates);
  void Rebuild();
  ChatLayout CurrentLayout() const;
  QWidget* NewList(bool chevrons, const std::optional<std::string>& highlighted);
  QWidget* NewListHeader(bool wide);
  QWidget* NewWidePanes();
  QWidget* NewNarrow();
  ChatTimeline* TimelineFor(const std::string& peerId);
  // The engine's peers, then the devices shared with the account that the
  // engine leaves out; a failed service list leaves the engine's alone.
  void PeersWithShared(std::function<void(halvern::Result<std::vector<bridge::PeerInfo>>)> done);
  void DropTimeline();
  TimelineInputs InputsFor(const std::string& peerId, std::function<void()> back);
  ChatServices Services() const;

  ChatPageDeps d_;
  std::vector<bridge::CorvdropIncoming> waiting_;
  PeerMap peers_;
  bool loading_ = false;
  std::optional<std::string> error_;
  int64_t last_seq_ = -1;
  std::set<std::string> accepting_;
  std::vector<std::string> cleared_;  // in insertion order
  std::optional<std::string> selected_;
  ChatLayout layout_ = ChatLayout::kNarrow;
  util::ChangeNotifier::ListenerId tunnel_listener_ = 0;
  util::ChangeNotifier::ListenerId store_listener_ = 0;
  kit::PageStack* stack_;
  QWidget* main_;
  QWidget* content_ = nullptr;
  QPointer<ChatTimeline> timeline_;
  QPointer<ChatTimeline> pushed_;
};

}  // namespace velmora::messages
