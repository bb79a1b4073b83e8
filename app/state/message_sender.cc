#include "app/state/message_sender.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/state/bridge_calls.h"
#include "app/state/in_order.h"
#include "app/state/text_payload.h"
#include "app/util/logger.h"

namespace velmora::state {
namespace {

using halvern::Result;
using util::Pending;
using util::Timestamp;
using util::Unit;

std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// An outgoing record as it is first stored: pending, sent from here now.
FileMessage Outgoing(const Timestamp& now, const std::string& peerId, const std::string& peerLabel) {
  FileMessage m;
  m.id = "send:" + peerId + ":" + std::to_string(now.micros);
  m.peerId = peerId;
  m.peerLabel = peerLabel;
  m.direction = MessageDirection::send;
  m.ts = now;
  m.status = MessageStatus::pending;
  m.msgId = _newMsgId(now.micros);
  m.sentTs = now;
  return m;
}

// Writes the change into the store and answers the record so changed.
Pending<FileMessage> Settle(PersistedMessagesStore& store, const FileMessage& record, const MessageChange& change) {
  return store.update(record.id, change).Then([settled = record.copyWith(change)](const Result<Unit>& written)
                                                  -> Result<FileMessage> {
    if (!written.ok()) return written.error();
    return settled;
  });
}

}  // namespace

std::string _newMsgId(int64_t micros) {
  const auto t = static_cast<uint64_t>(micros);
  const uint64_t h = (t ^ (t >> 13) ^ 0x9E3779B9u) & 0x7FFFFFFFu;
  return "m" + Base36(t) + "-" + Base36(h);
}

Pending<FileMessage> sendText(bridge::Halvern& bridge, PersistedMessagesStore& store, bool online,
                              const std::string& host, const std::string& peerId, const std::string& peerLabel,
                              const std::string& text) {
  FileMessage record = Outgoing(store.now(), peerId, peerLabel);
  record.kind = MessageKind::text;
  record.text = text;
  const std::string payload = TextPayload(record.msgId, text, record.ts);
  return store.add(record).Then([&bridge, &store, online, host, payload,
                                 peerLabel](const Result<FileMessage>& added) -> Pending<FileMessage> {
    if (!added.ok() || !online) return Pending<FileMessage>::Ready(added);
    const FileMessage record = *added;
    return Ask<bridge::MeshMsgResult>([&](auto done) { bridge.meshMsgSend(host, payload, nullptr, done); })
        .Then([&store, record, peerLabel](const Result<bridge::MeshMsgResult>& sent) -> Pending<FileMessage> {
          if (sent.ok() && sent->ok) return Settle(store, record, {.status = MessageStatus::sent});
          if (sent.ok()) {
            util::Log().Warning("sendText to " + peerLabel + " failed: " + sent->error);
          } else {
            util::Log().Warning("sendText to " + peerLabel + " threw: " + sent.error().Message());
          }
          return Pending<FileMessage>::Ready(record);
        });
  });
}

Pending<FileMessage> sendFile(bridge::Halvern& bridge, PersistedMessagesStore& store, const std::string& name,
                              const std::string& path, int64_t size, bool online, const std::string& peerId,
                              const std::string& peerLabel, const std::string& corvdropTarget) {
  FileMessage record = Outgoing(store.now(), peerId, peerLabel);
  record.kind = MessageKind::sent;
  record.name = name;
  record.size = size;
  record.sourcePath = path;
  return store.add(record).Then([&bridge, &store, online, name, path,
                                 corvdropTarget](const Result<FileMessage>& added) -> Pending<FileMessage> {
    if (!added.ok() || !online) return Pending<FileMessage>::Ready(added);
    const FileMessage record = *added;
    return Ask<bridge::MaybeText>([&](auto done) { bridge.corvdropSend(corvdropTarget, path, name, nullptr, done); })
        .Then([&store, record](const Result<bridge::MaybeText>& sent) {
          if (!sent.ok()) return Settle(store, record, {.status = MessageStatus::failed, .error = sent.error().Message()});
          if (*sent) return Settle(store, record, {.status = MessageStatus::failed, .error = **sent});
          return Settle(store, record, {.status = MessageStatus::sent});
        });
  });
}

Pending<std::vector<FileMessage>> broadcastText(bridge::Halvern& bridge, PersistedMessagesStore& store,
                                                std::vector<BroadcastTarget> targets, std::string text) {
  auto records = std::make_shared<std::vector<FileMessage>>();
  auto shared = std::make_shared<std::vector<BroadcastTarget>>(std::move(targets));
  return RunInOrder(shared->size(), [&bridge, &store, shared, records, text = std::move(text)](size_t i) {
           const BroadcastTarget& target = (*shared)[i];
           return sendText(bridge, store, target.online, target.host, target.id, target.label, text)
               .Then([records](const Result<FileMessage>& sent) -> Result<Unit> {
                 if (!sent.ok()) return sent.error();
                 records->push_back(*sent);
                 return Unit();
               });
         })
      .Then([records](const Result<Unit>& all) -> Result<std::vector<FileMessage>> {
        if (!all.ok()) return all.error();
        return *records;
      });
}

}  // namespace velmora::state
