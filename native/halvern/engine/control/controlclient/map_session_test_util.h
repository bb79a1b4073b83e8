// File: control/controlclient/map_session_test_util.h
//
// Test support for the map session: updaters that record what they are
// handed, offering or withholding each optional interface, and a history
// that hashes every handed-out record so that a later in-place edit shows.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/updaters.h"
#include "types/wire/codec.h"
#include "util/deephash/deephash.h"

namespace halvern::controlclient::mstest {

struct State {
  std::vector<std::shared_ptr<const netmap::NetworkMap>> maps;
  std::vector<std::vector<netmap::NodeMutation>> deltas;
  std::vector<views::Slice<corvcfg::FilterRule>> filters;
  std::vector<std::map<corvcfg::UserID, corvcfg::UserProfileView>> profiles;
  bool delta_ok = true;
  bool filter_ok = true;
  bool profile_ok = true;
};

template <int I>
struct Without {};

struct DeltaPart : NetmapDeltaUpdater {
  State* st = nullptr;
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    st->deltas.push_back(muts);
    return st->delta_ok;
  }
};
struct FilterPart : PacketFilterUpdater {
  State* st = nullptr;
  bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules, const std::vector<filtertype::Match>&) override {
    st->filters.push_back(std::move(rules));
    return st->filter_ok;
  }
};
struct ProfilePart : UserProfileUpdater {
  State* st = nullptr;
  bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& p) override {
    st->profiles.push_back(p);
    return st->profile_ok;
  }
};

class AnyUpdater {
 public:
  virtual ~AnyUpdater() = default;
  virtual State& state() = 0;
  virtual NetmapUpdater* updater() = 0;
};

// Offers NetmapUpdater and, by the flags, the three optional interfaces.
template <bool kDelta, bool kFilter, bool kProfile>
class Updater final : public AnyUpdater,
                      public NetmapUpdater,
                      public std::conditional_t<kDelta, DeltaPart, Without<0>>,
                      public std::conditional_t<kFilter, FilterPart, Without<1>>,
                      public std::conditional_t<kProfile, ProfilePart, Without<2>> {
 public:
  Updater() {
    if constexpr (kDelta) DeltaPart::st = &st;
    if constexpr (kFilter) FilterPart::st = &st;
    if constexpr (kProfile) ProfilePart::st = &st;
  }
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override { st.maps.push_back(std::move(nm)); }
  State& state() override { return st; }
  NetmapUpdater* updater() override { return this; }

  State st;
};

template <bool kDelta, bool kFilter, bool kProfile>
std::unique_ptr<AnyUpdater> Make() {
  return std::make_unique<Updater<kDelta, kFilter, kProfile>>();
}

// Decodes json and hands it to the session; fails the test on bad JSON or an
// error from the session.
inline void Feed(mapSession& ms, std::string_view json) {
  corvcfg::MapResponse r;
  Error err = wire::Unmarshal(json, &r);
  ASSERT_FALSE(err) << err.Message() << "\n" << json;
  err = ms.HandleNonKeepAliveMapResponse(Background(), &r);
  ASSERT_FALSE(err) << err.Message();
}

// The digest of a record's JSON text.
template <typename T>
deephash::Sum HashJSON(const T& v) {
  Result<std::string> js = wire::Marshal(v);
  std::string text = js.ok() ? *js : std::string("!") + js.error().Message();
  return deephash::Hash(&text);
}

// Every map and mutation an updater was handed, with the digests they had
// when they were handed over.
class History {
 public:
  explicit History(const State* st) : st_(st) {}

  // Hashes what arrived since the last call.
  void Record() {
    for (; maps_ < st_->maps.size(); ++maps_) Add(st_->maps[maps_]);
    for (; deltas_ < st_->deltas.size(); ++deltas_) Add(st_->deltas[deltas_]);
  }
  size_t size() const { return entries_.size(); }
  void ExpectUnchanged() const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      EXPECT_EQ(entries_[i].first(), entries_[i].second) << "handed-out record " << i << " changed";
    }
  }

 private:
  void Add(const std::shared_ptr<const netmap::NetworkMap>& nm) {
    auto hash = [nm] { return HashJSON(*nm); };
    entries_.emplace_back(hash, hash());
    for (const corvcfg::NodeView& p : *nm->Peers) AddView(p);
    if (nm->ZUZUMap) {
      auto z = nm->ZUZUMap;
      auto h = [z] { return HashJSON(*z); };
      entries_.emplace_back(h, h());
    }
  }
  void Add(const std::vector<netmap::NodeMutation>& muts) {
    for (const netmap::NodeMutation& m : muts) {
      if (const auto* up = m.As<netmap::NodeMutationUpsert>()) AddView(up->Node);
    }
  }
  void AddView(const corvcfg::NodeView& v) {
    auto h = [v] { return HashJSON(*v); };
    entries_.emplace_back(h, h());
  }

  const State* st_;
  size_t maps_ = 0;
  size_t deltas_ = 0;
  std::vector<std::pair<std::function<deephash::Sum()>, deephash::Sum>> entries_;
};

// Keeps the latest map and mutation list where another task can read them.
class SharedUpdater final : public NetmapUpdater, public NetmapDeltaUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    MutexLock lock(mu_);
    nm_ = std::move(nm);
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    MutexLock lock(mu_);
    muts_ = muts;
    return true;
  }
  std::pair<std::shared_ptr<const netmap::NetworkMap>, std::vector<netmap::NodeMutation>> Latest() {
    MutexLock lock(mu_);
    return {nm_, muts_};
  }

 private:
  Mutex mu_;
  std::shared_ptr<const netmap::NetworkMap> nm_ HV_GUARDED_BY(mu_);
  std::vector<netmap::NodeMutation> muts_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::controlclient::mstest
