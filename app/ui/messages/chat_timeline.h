// File: app/ui/messages/chat_timeline.h
//
// `ChatTimeline`: one conversation of the messages page: a header, the
// entries as bubbles under day headers (newest at the bottom) and a
// composer for texts and files; files dropped on it go to the peer. Each
// bubble's context menu opens, reveals, shares or copies its file or text,
// or deletes the entry. The unknown-sender conversation has no composer and
// shows the waiting files no stored message describes as ghost entries.
// `RetentionMenu`: how long the store keeps entries.
//
// The page hands the timeline its inputs again on each of its builds; the
// timeline keeps its own state (the text typed, sending, ghosts hidden)
// for as long as it shows the same conversation. GUI thread only.
#pragma once

#include <QToolButton>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/state/messages_store.h"
#include "app/state/tunnel_control.h"
#include "app/ui/kit/file_dialogs.h"
#include "app/ui/messages/chat_model.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::messages {

// What the timeline works with, for its whole life.
struct ChatServices {
  state::TunnelControl& tunnel;
  bridge::Halvern& halvern;
  state::PersistedMessagesStore& store;
  kit::FileDialogs& dialogs;
  std::string documentsDir;
};

// What the page gives on each build.
struct TimelineInputs {
  PeerMap peers;
  std::vector<bridge::CorvdropIncoming> waiting;  // all of them
  std::set<std::string> accepting;                // names being saved
  bool loading = false;
  std::function<void(const state::FileMessage&)> accept;
  std::function<void()> refresh;
  std::function<void()> back;          // none: no back arrow
  std::function<void()> clearUnknown;  // the unknown-sender conversation only
};

class ChatTimeline final : public QWidget {
  Q_OBJECT

 public:
  ChatTimeline(const ChatServices& services, std::string peerId, QWidget* parent = nullptr);
  ~ChatTimeline() override;

  const std::string& peerId() const { return peer_id_; }
  void setInputs(TimelineInputs inputs);

  // The entries shown, newest first.
  std::vector<state::FileMessage> entries() const;
  bool sending() const { return sending_; }
  QPlainTextEdit* input() const { return input_; }

  void handleSend();
  // Sends local files one after another; a file gone meanwhile is skipped.
  void sendFiles(std::vector<std::string> paths);
  // Confirms, then deletes the entry (its inbox file, a saved copy kept
  // in the documents folder).
  void deleteMessage(const state::FileMessage& entry);
  // Runs a bubble's menu action by its name ("open", "reveal",
  // "copyPath", "openSource", "revealSource", "copyText", "delete").
  void runMenuAction(const state::FileMessage& entry, const std::string& action, QWidget* bubble);
  // Confirms, then clears the conversation.
  void clearConversation();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Rebuild();
  QWidget* NewHeader(bool hasEntries);
  QWidget* NewBubble(const state::FileMessage& entry);
  QWidget* NewFileContent(const state::FileMessage& entry);
  void ShowMenu(const state::FileMessage& entry, QWidget* bubble);
  void SetDragging(bool on);
  void SetSending(bool on);
  void SendNext(std::shared_ptr<std::vector<std::string>> paths, size_t index);
  bool Unknown() const { return peer_id_.empty(); }
  // The saved file's absolute path, or empty.
  std::string SavedPathOf(const state::FileMessage& entry) const;

  ChatServices s_;
  const std::string peer_id_;
  TimelineInputs in_;
  bool sending_ = false;
  bool ghosts_hidden_ = false;
  int reading_at_ = -1;  // where the reader scrolled to; -1: the newest
  util::ChangeNotifier::ListenerId store_listener_ = 0;
  QVBoxLayout* column_;
  QWidget* header_ = nullptr;
  QWidget* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* composer_;
  QPlainTextEdit* input_;
  QPushButton* attach_;
  QPushButton* send_;
  QWidget* overlay_;
};

class RetentionMenu final : public QToolButton {
  Q_OBJECT

 public:
  RetentionMenu(state::PersistedMessagesStore& store, std::string documentsDir, QWidget* parent = nullptr);
  int days() const { return days_; }
  // Stores the choice and prunes at once.
  void set(int days);

 private:
  void Refill();

  state::PersistedMessagesStore& store_;
  const std::string documents_dir_;
  int days_ = 30;
};

}  // namespace velmora::messages
