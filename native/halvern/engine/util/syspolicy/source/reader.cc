/*
 * Turns a policy store into snapshots and keeps them current. Reader::New subscribes to changes,
 * does a first read and starts a watcher if the store can expire. A change notice only clears
 * `up_to_date_` and wakes the sessions; the reading happens later in Reload, through GetSettings
 * when the flag is clear or through ReadSettings each time. Close sets `closing_` first, which
 * stops further reads and sessions, and then tears down the rest.
 */
#include "util/syspolicy/source/reader.h"

#include <utility>

#include "base/sprintf.h"
#include "qvtime/duration.h"
#include "runtime/task.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/internal/metrics/metrics.h"

namespace halvern::source {
namespace {

using setting::RawValue;

// `value` may be set together with `err`: preference and visibility reads give a default value
// even when they fail.
struct ReadValue {
  RawValue value;
  Error err;
};

template <typename T>
ReadValue FromResult(Result<T> r) {
  if (!r.ok()) return {RawValue(), r.error()};
  return {RawValue::Of(std::move(*r)), Error()};
}

ReadValue ReadOne(Store& store, const setting::Definition& def) {
  const pkey::Key& key = def.Key();
  const setting::Type type = def.Type();
  if (type == setting::kBooleanValue) return FromResult(store.ReadBoolean(key));
  if (type == setting::kIntegerValue) return FromResult(store.ReadUInt64(key));
  if (type == setting::kStringValue) return FromResult(store.ReadString(key));
  if (type == setting::kStringListValue) return FromResult(store.ReadStringArray(key));
  if (type == setting::kPreferenceOptionValue) {
    Result<std::string> s = store.ReadString(key);
    ptype::PreferenceOption v;
    if (s.ok()) v.UnmarshalText(*s);
    return {RawValue::Of(v), s.ok() ? Error() : s.error()};
  }
  if (type == setting::kVisibilityValue) {
    Result<std::string> s = store.ReadString(key);
    ptype::Visibility v = ptype::kVisibleByPolicy;
    if (s.ok()) v.UnmarshalText(*s);
    return {RawValue::Of(v), s.ok() ? Error() : s.error()};
  }
  if (type == setting::kDurationValue) {
    Result<std::string> s = store.ReadString(key);
    if (!s.ok()) return {RawValue(), s.error()};
    Result<Duration> d = qvtime::ParseDuration(*s);
    if (!d.ok()) return {RawValue(), d.error()};
    return {RawValue::Of(*d), Error()};
  }
  return {RawValue(), Errorf("%w: unsupported setting type: %v", setting::ErrTypeMismatch(), type.String())};
}

// Polls without waiting; 0 is the index of the sole receive case.
bool Fired(const DoneChan& ch) { return TrySelect(Recv(ch)) == 0; }

}  // namespace

// The error is allocated once and never destroyed, so the reference stays valid during program
// exit.
const Error& ErrStoreClosed() {
  static const Error& e = *new Error(Error::New("the policy store has been closed"));
  return e;
}

Result<std::shared_ptr<Reader>> Reader::New(std::shared_ptr<Store> store, setting::Origin origin) {
  HV_ASSIGN_OR_RETURN(auto settings, setting::Definitions());
  auto* expirable = dynamic_cast<Expirable*>(store.get());
  DoneChan store_done = expirable != nullptr ? expirable->Done() : DoneChan();
  if (expirable != nullptr && Fired(store_done)) return ErrStoreClosed();

  auto* changeable = dynamic_cast<Changeable*>(store.get());
  std::shared_ptr<Reader> r(new Reader(std::move(store), std::move(origin), std::move(settings)));
  // Subscribing comes before the first read, so a change made in between is not missed. The
  // callback holds a weak pointer because the reader owns the store, and a strong one kept by the
  // store would form a cycle.
  if (changeable != nullptr) {
    std::weak_ptr<Reader> weak = r;
    Result<std::function<void()>> unregister = changeable->RegisterChangeCallback([weak] {
      if (auto reader = weak.lock()) reader->OnStoreChanged();
    });
    if (unregister.ok()) {
      MutexLock lk(r->mu_);
      r->unregister_change_notifier_ = std::move(*unregister);
    } else {
      // The reader still works, but nothing clears `up_to_date_` any more: GetSettings keeps
      // returning the last snapshot, while ReadSettings still reads the store.
      loggerx::Printf()("failed to register %v policy change callback: %v", r->origin_.String(), unregister.error());
    }
  }
  // Only a failed store lock makes this fail; errors of single settings become items of the
  // snapshot.
  if (Reloaded first = r->Reload(/*force=*/true); first.err) {
    std::function<void()> unregister;
    {
      // The function is taken out under `mu_` but called without it, as unregistering might wait
      // for a running callback that itself needs `mu_`.
      MutexLock lk(r->mu_);
      unregister = std::exchange(r->unregister_change_notifier_, nullptr);
    }
    if (unregister) unregister();
    return first.err;
  }
  if (expirable != nullptr) r->WatchExpiry(store_done);
  return r;
}

// The task holds a strong pointer, so the reader lives until it is closed or the store expires.
// Index 1 is the store's expiry; index 0 means Close has already run.
void Reader::WatchExpiry(DoneChan store_done) {
  GoDetached("policy-store-expiry", [self = shared_from_this(), store_done] {
    if (Select(Recv(self->done_), Recv(store_done)) == 1) (void)self->Close();
  });
}

Reader::Reloaded Reader::Reload(bool force) {
  MutexLock lk(mu_);
  // Close sets `closing_` before it resets `store_`, so this test also keeps the code below from
  // using a null store. A closed reader gives its last snapshot without an error.
  if (closing_ || (up_to_date_ && !force)) return {last_policy_, Error()};
  auto* lockable = dynamic_cast<Lockable*>(store_.get());
  if (lockable != nullptr) {
    // `up_to_date_` is left as it was, so a re-read due after a change is tried again on the next
    // call.
    if (Error err = lockable->Lock()) return {last_policy_, err};
  }
  up_to_date_ = true;
  internal::metrics::Reset(origin_);

  setting::Snapshot::Items items;
  for (const auto& def : settings_) {
    // Kinds grow towards narrower scopes, so a source cannot configure a setting broader than
    // itself: a device setting is skipped in a user store, but a user setting is read from a
    // device store.
    if (def->Scope() < origin_.Scope().Kind()) continue;
    ReadValue v = ReadOne(*store_, *def);
    // A missing setting leaves no item, while any other failure is kept as an item with the error
    // text.
    if (v.err && (Is(v.err, setting::ErrNoSuchKey()) || Is(v.err, setting::ErrNotConfigured()))) {
      internal::metrics::ReportNotConfigured(origin_, *def);
    } else if (v.err) {
      internal::metrics::ReportError(origin_, *def, v.err);
      items.emplace(def->Key(), setting::RawItem(std::move(v.value), setting::MaybeErrorText(v.err), origin_));
    } else {
      internal::metrics::ReportConfigured(origin_, *def, v.value);
      items.emplace(def->Key(), setting::RawItem(std::move(v.value), nullptr, origin_));
    }
  }
  if (lockable != nullptr) lockable->Unlock();

  setting::SnapshotPtr fresh = setting::Snapshot::New(std::move(items), origin_);
  // Equal items keep the old object, so its pointer stays the same. The null test matters on a
  // first read without items: EqualItems treats null as empty, and `last_policy_` would stay null.
  if (!last_policy_ || !setting::EqualItems(fresh.get(), last_policy_.get())) last_policy_ = std::move(fresh);
  return {last_policy_, Error()};
}

setting::SnapshotPtr Reader::GetSettings() {
  Reloaded r = Reload(/*force=*/false);
  if (r.err) loggerx::Printf()("failed to reload %v policy: %v", origin_.String(), r.err);
  return r.snapshot;
}

Result<std::shared_ptr<ReadingSession>> Reader::OpenSession() {
  MutexLock lk(mu_);
  if (closing_) return ErrStoreClosed();
  const uint64_t handle = next_handle_++;
  Chan<Unit> changed(1);
  sessions_.emplace(handle, changed);
  return std::make_shared<ReadingSession>(shared_from_this(), std::move(changed), handle);
}

void Reader::OnStoreChanged() {
  MutexLock lk(mu_);
  up_to_date_ = false;
  for (auto& [handle, ch] : sessions_) (void)ch.TrySend(Unit{});
}

void Reader::CloseSession(uint64_t handle) {
  MutexLock lk(mu_);
  // An unknown handle is normal: a session's destructor closes it again after an explicit Close,
  // and the reader's Close empties the map.
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return;
  it->second.Close();
  sessions_.erase(it);
}

Error Reader::Close() {
  std::function<void()> unregister;
  std::shared_ptr<Store> store;
  {
    MutexLock lk(mu_);
    if (closing_) return Error();
    closing_ = true;
    unregister = std::exchange(unregister_change_notifier_, nullptr);
    store = store_;
  }
  // The store is called without `mu_`, so a change notice arriving meanwhile can finish.
  if (unregister) unregister();
  Error err;
  if (auto* closable = dynamic_cast<Closable*>(store.get())) err = closable->Close();

  done_.Close();
  MutexLock lk(mu_);
  // The local `store` outlives `lk`, so if it is the last owner, the store is destroyed after
  // `mu_` is released.
  store_.reset();
  for (auto& [handle, ch] : sessions_) ch.Close();
  sessions_.clear();
  return err;
}

Result<setting::SnapshotPtr> ReadingSession::ReadSettings() {
  // Unlike GetSettings, this passes a failure on instead of the last snapshot.
  auto [snapshot, err] = reader_->Reload(/*force=*/true);
  if (err) return err;
  return snapshot;
}

}  // namespace halvern::source
