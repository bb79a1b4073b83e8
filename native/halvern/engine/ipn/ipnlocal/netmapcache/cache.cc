/*
 * Splits a network map into small JSON entries in a Storage and puts it together again. Writing
 * goes through WriteEntry, which compares a digest of the new bytes with the last known one and
 * skips the store when they match; reading records the same digests, so the first write after a
 * load is cheap too. The set want_ holds the keys that belong to the current map: Store rebuilds
 * it and then deletes every listed key outside it. UpdatePeers relies on that set as well, so a
 * Store or Load has to come first.
 */
#include "ipn/ipnlocal/netmapcache/cache.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/sprintf.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"

namespace halvern::netmapcache {
namespace {

// These names are the keys on disk. After a change to one, entries written under the old name are
// no longer read, and the next full Store removes them as unwanted.
constexpr char kSelf[] = "self";
constexpr char kMisc[] = "msic";
constexpr char kDNS[] = "dns";
constexpr char kZUZUMap[] = "zuzumap";
constexpr char kFilter[] = "filter";
constexpr char kSSH[] = "ssh";
// No fixed key above begins with either prefix, so listing by prefix yields peers or users alone.
constexpr std::string_view kPeerPrefix = "peer-";
constexpr std::string_view kUserPrefix = "user-";

// Keyed by stable ID, because UpdatePeers gets its removals as stable IDs and must reach the same
// key without the node.
std::string PeerKey(const corvcfg::StableNodeID& id) { return std::string(kPeerPrefix) + id.str(); }
std::string UserKey(corvcfg::UserID id) { return std::string(kUserPrefix) + std::to_string(id.value()); }

// Every entry is an object; most hold one member.
template <typename T>
Result<std::string> OneMember(std::string_view name, const T& v) {
  // The member name has to be the one that the reader asks ReadEntry for, as a member under
  // another name is skipped and the field stays at its default.
  wire::Writer w;
  w.BeginObject();
  w.Key(name);
  wire::Encode(w, v);
  w.EndObject();
  if (!w.ok()) return w.error();
  return w.Take();
}

// These seven fields share one entry, so a change to one rewrites them all. A field added here
// also needs a branch in ReadMisc, or it is skipped on load.
Result<std::string> EncodeMisc(const netmap::NetworkMap& nm) {
  wire::Writer w;
  w.BeginObject();
  w.Key("MachineKey");
  wire::Encode(w, nm.MachineKey);
  w.Key("CollectServices");
  wire::Encode(w, nm.CollectServices);
  w.Key("DisplayMessages");
  wire::Encode(w, nm.DisplayMessages);
  w.Key("QKAEnabled");
  wire::Encode(w, nm.QKAEnabled);
  w.Key("QKAHead");
  wire::Encode(w, nm.QKAHead);
  w.Key("Domain");
  wire::Encode(w, nm.Domain);
  w.Key("DomainAuditLogID");
  wire::Encode(w, nm.DomainAuditLogID);
  w.EndObject();
  // The writer keeps its error, so one check at the end covers every Encode above.
  if (!w.ok()) return w.error();
  return w.Take();
}

std::array<unsigned char, 32> Sha256(std::string_view b) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d.data());
  return d;
}

// Runs before the first write, so a map without a valid self node or with user 0 leaves the cached
// one untouched.
Error CheckMap(const netmap::NetworkMap& nm) {
  if (!nm.SelfNode.Valid() || nm.SelfNode->User.value() == 0) return Error::New("no user in netmap");
  return Error();
}

}  // namespace

// Call this only with bytes that the store holds: the digest makes later writes of the same
// content be skipped.
void Cache::Remember(const std::string& key, std::string_view bytes) {
  want_.insert(key);
  last_[key] = Sha256(bytes);
}

// Taking the Result lets callers pass an encoder's outcome straight in, and an encoding failure is
// reported here with its key.
Error Cache::WriteEntry(const Context& ctx, const std::string& key, Result<std::string> json) {
  if (!json.ok()) return Errorf("JSON marshalling %q: %w", key, json.error());
  auto it = last_.find(key);
  if (it != last_.end() && it->second == Sha256(*json)) {
    // An unchanged entry still belongs to the map. Without this, RemoveUnwanted would delete it,
    // since Store has emptied want_ before.
    want_.insert(key);
    return Error();
  }
  // The digest is recorded only after the store succeeds, so a failed write is tried again the
  // next time.
  HV_RETURN_IF_ERROR(store_->Store(ctx, key, *json));
  Remember(key, *json);
  return Error();
}

template <typename T>
Error Cache::ReadEntry(const Context& ctx, const std::string& key, std::string_view member, T* out) {
  Result<std::string> data = store_->Load(ctx, key);
  // A missing entry returns before Remember, so its key enters neither want_ nor last_.
  if (!data.ok()) return Is(data.error(), ErrKeyNotFound()) ? Error() : data.error();
  wire::Reader r(*data);
  r.ReadObject([&](std::string_view k) {
    if (k == member) {
      wire::Decode(r, out);
    } else {
      r.Skip();
    }
  });
  // Reader errors surface here and not inside the callback, so *out may be partly filled when this
  // fails.
  HV_RETURN_IF_ERROR(r.Finish());
  // The digest covers the bytes as loaded, so the next Store skips this entry if its own encoding
  // gives the same bytes.
  Remember(key, *data);
  return Error();
}

Error Cache::ReadMisc(const Context& ctx, netmap::NetworkMap* nm) {
  Result<std::string> data = store_->Load(ctx, kMisc);
  if (!data.ok()) return Is(data.error(), ErrKeyNotFound()) ? Error() : data.error();
  wire::Reader r(*data);
  r.ReadObject([&](std::string_view k) {
    if (k == "MachineKey") {
      wire::Decode(r, &nm->MachineKey);
    } else if (k == "CollectServices") {
      wire::Decode(r, &nm->CollectServices);
    } else if (k == "DisplayMessages") {
      wire::Decode(r, &nm->DisplayMessages);
    } else if (k == "QKAEnabled") {
      wire::Decode(r, &nm->QKAEnabled);
    } else if (k == "QKAHead") {
      wire::Decode(r, &nm->QKAHead);
    } else if (k == "Domain") {
      wire::Decode(r, &nm->Domain);
    } else if (k == "DomainAuditLogID") {
      wire::Decode(r, &nm->DomainAuditLogID);
    } else {
      // Unknown members are passed over, so an entry with additional ones still loads.
      r.Skip();
    }
  });
  HV_RETURN_IF_ERROR(r.Finish());
  Remember(kMisc, *data);
  return Error();
}

// Stops at the first failure; entries written before it stay written and remembered.
Error Cache::WriteSelf(const Context& ctx, const netmap::NetworkMap& nm) {
  HV_RETURN_IF_ERROR(WriteEntry(ctx, kMisc, EncodeMisc(nm)));
  HV_RETURN_IF_ERROR(WriteEntry(ctx, kDNS, OneMember("DNS", nm.DNS)));
  HV_RETURN_IF_ERROR(WriteEntry(ctx, kZUZUMap, OneMember("ZUZUMap", nm.ZUZUMap)));
  HV_RETURN_IF_ERROR(WriteEntry(ctx, kSelf, OneMember("Node", nm.SelfNode)));
  HV_RETURN_IF_ERROR(WriteEntry(ctx, kFilter, OneMember("Rules", nm.PacketFilterRules)));
  if (nm.SSHPolicy) HV_RETURN_IF_ERROR(WriteEntry(ctx, kSSH, OneMember("SSHPolicy", nm.SSHPolicy)));
  return Error();
}

Error Cache::Store(const Context& ctx, const netmap::NetworkMap* nm) {
  // A map that came from Load holds nothing newer than the entries it was read from.
  if (nm == nullptr || nm->Cached) return Error();
  HV_RETURN_IF_ERROR(CheckMap(*nm));
  // From here the writes collect the keys anew. A failed write returns before RemoveUnwanted, so
  // nothing is deleted on the strength of a half-filled set.
  want_.clear();
  HV_RETURN_IF_ERROR(WriteSelf(ctx, *nm));
  // Unset Peers count as none: no peer key becomes wanted, and all peer entries are removed below.
  if (nm->Peers) {
    for (const corvcfg::NodeView& p : *nm->Peers) {
      HV_RETURN_IF_ERROR(WriteEntry(ctx, PeerKey(p->StableID), OneMember("Node", p)));
    }
  }
  if (nm->UserProfiles) {
    for (const auto& [id, up] : *nm->UserProfiles) {
      HV_RETURN_IF_ERROR(WriteEntry(ctx, UserKey(id), OneMember("UserProfile", up)));
    }
  }
  return RemoveUnwanted(ctx);
}

// Leaves want_ as it is, so the peer and user keys stay wanted although they are not written here.
Error Cache::UpdateSelfOnly(const Context& ctx, const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return Error();
  HV_RETURN_IF_ERROR(CheckMap(*nm));
  return WriteSelf(ctx, *nm);
}

Error Cache::RemoveUnwanted(const Context& ctx) {
  std::vector<Error> errs;
  // Keys are gathered first and removed after the listing, so the store is not changed while it is
  // being listed.
  std::vector<std::string> unwanted;
  store_->List(ctx, "", [&](const std::string& key, const Error& err) {
    if (err) {
      errs.push_back(err);
      // Ends the listing, but keys found so far are still removed, and the error is returned with
      // the others.
      return false;
    }
    if (!want_.contains(key)) unwanted.push_back(key);
    return true;
  });
  for (const std::string& key : unwanted) {
    if (Error err = store_->Remove(ctx, key)) errs.push_back(Errorf("remove key %q: %w", key, err));
    // Forgotten even if the removal failed. Should the peer or user come back, no old digest can
    // suppress the write.
    last_.erase(key);
  }
  return Error::Join(std::move(errs));
}

Error Cache::UpdatePeers(const Context& ctx, const std::vector<corvcfg::NodeView>& upserted,
                         const std::vector<corvcfg::StableNodeID>& removed) {
  // Without a self entry Load would refuse the cache, so peers written alone could not be used.
  if (!want_.contains(kSelf)) return Error::New("no netmap is cached to apply an update");
  std::vector<Error> errs;
  // One failing peer does not hold up the rest; the errors are joined at the end.
  for (const corvcfg::NodeView& p : upserted) {
    if (Error err = WriteEntry(ctx, PeerKey(p->StableID), OneMember("Node", p))) errs.push_back(err);
  }
  // Removals follow the upserts, so a peer named in both lists ends up removed.
  for (const corvcfg::StableNodeID& id : removed) {
    const std::string key = PeerKey(id);
    if (Error err = store_->Remove(ctx, key)) errs.push_back(err);
    want_.erase(key);
    last_.erase(key);
  }
  return Error::Join(std::move(errs));
}

Error Cache::ForEachKey(const Context& ctx, std::string_view prefix,
                        const std::function<Error(const std::string&)>& read) {
  Error failed;
  store_->List(ctx, prefix, [&](const std::string& key, const Error& err) {
    // A listing error and a failed read share one variable, and either makes the callback return
    // false, which ends the listing.
    failed = err ? err : read(key);
    return !failed;
  });
  return failed;
}

Result<netmap::NetworkMap> Cache::Load(const Context& ctx) {
  netmap::NetworkMap nm;
  nm.Cached = true;

  Result<std::string> self = store_->Load(ctx, kSelf);
  // Self decides whether there is a cache at all. The other entries may be missing, and their
  // fields then keep their defaults.
  if (!self.ok()) return Is(self.error(), ErrKeyNotFound()) ? ErrCacheNotAvailable() : self.error();
  {
    wire::Reader r(*self);
    r.ReadObject([&](std::string_view k) {
      if (k == "Node") {
        wire::Decode(r, &nm.SelfNode);
      } else {
        r.Skip();
      }
    });
    HV_RETURN_IF_ERROR(r.Finish());
  }
  // Only the key is noted, with no digest, so the next Store writes self again even if it is
  // unchanged. The key is also what lets UpdatePeers run after a load.
  want_.insert(kSelf);
  if (nm.SelfNode.Valid()) {
    // NodeKey and AllCaps have no entries of their own and are derived from the self node. AllCaps
    // joins the names from the Capabilities list and from the keys of CapMap.
    nm.NodeKey = nm.SelfNode->Key;
    if (nm.SelfNode->Capabilities) {
      for (const auto& c : *nm.SelfNode->Capabilities) nm.AllCaps.Add(c);
    }
    if (nm.SelfNode->CapMap) {
      for (const auto& [c, _] : *nm.SelfNode->CapMap) nm.AllCaps.Add(c);
    }
  }

  HV_RETURN_IF_ERROR(ReadMisc(ctx, &nm));
  HV_RETURN_IF_ERROR(ReadEntry(ctx, kDNS, "DNS", &nm.DNS));
  HV_RETURN_IF_ERROR(ReadEntry(ctx, kZUZUMap, "ZUZUMap", &nm.ZUZUMap));

  std::vector<corvcfg::NodeView> peers;
  HV_RETURN_IF_ERROR(ForEachKey(ctx, kPeerPrefix, [&](const std::string& key) {
    corvcfg::NodeView p;
    HV_RETURN_IF_ERROR(ReadEntry(ctx, key, "Node", &p));
    peers.push_back(std::move(p));
    return Error();
  }));
  // Listing follows the keys, that is the stable IDs: "peer-nFIVE" with ID 5 comes before
  // "peer-nTHREE" with ID 3. Sorting puts ID 3 first.
  std::sort(peers.begin(), peers.end(), [](const corvcfg::NodeView& a, const corvcfg::NodeView& b) {
    return a->ID.value() < b->ID.value();
  });
  if (!peers.empty()) nm.Peers = std::move(peers);

  HV_RETURN_IF_ERROR(ForEachKey(ctx, kUserPrefix, [&](const std::string& key) {
    corvcfg::UserProfileView up;
    HV_RETURN_IF_ERROR(ReadEntry(ctx, key, "UserProfile", &up));
    // Created with the first user entry, so a cache without users leaves UserProfiles unset.
    if (!nm.UserProfiles) nm.UserProfiles.emplace();
    if (up.Valid()) (*nm.UserProfiles)[up.ID()] = up;
    return Error();
  }));

  HV_RETURN_IF_ERROR(ReadEntry(ctx, kSSH, "SSHPolicy", &nm.SSHPolicy));
  HV_RETURN_IF_ERROR(ReadEntry(ctx, kFilter, "Rules", &nm.PacketFilterRules));
  // Only the rules are stored; the matches are computed from them again. Rules that cannot be
  // converted fail the whole load, so no map is returned without the filter its rules call for.
  if (nm.PacketFilterRules.Len() > 0) {
    std::vector<corvcfg::FilterRule> rules;
    nm.PacketFilterRules.All([&](size_t, const corvcfg::FilterRule& r) {
      rules.push_back(r);
      return true;
    });
    auto [matches, err] = filter::MatchesFromFilterRules(rules);
    if (err) return err;
    nm.PacketFilter = std::move(matches);
  }
  return nm;
}

}  // namespace halvern::netmapcache
