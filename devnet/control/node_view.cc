/*
 * Serves readers from an immutable snapshot behind one pointer, view_, and swaps that pointer to
 * make a change visible. Writers hold write_mu_, and EditViewLocked copies the current snapshot,
 * edits the copy and publishes it, so a reader keeps what it took. PolicyNodeOf turns records into
 * the policy's input, and TakeSnapshot attaches the compiled result to a copy of the snapshot it
 * was made from. Nodes are found by binary search, so the ID order set at load must survive every
 * edit.
 */
#include "devnet/control/node_view.h"

#include <algorithm>
#include <optional>

#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

PolicyNode PolicyNodeOf(const NodeRecord& n, const std::map<int64_t, UserRecord>& users) {
  PolicyNode p;
  if (n.IPv4.IsValid()) p.addresses.emplace_back(n.IPv4, 32);
  if (n.IPv6.IsValid()) p.addresses.emplace_back(n.IPv6, 128);
  if (auto it = users.find(n.User.value()); it != users.end()) p.user_login = it->second.LoginName;
  p.tags = n.Tags;
  p.host_name = n.Host;
  if (n.Hostinfo && n.Hostinfo->RoutableIPs) p.advertised_routes = *n.Hostinfo->RoutableIPs;
  p.approved_routes = n.ApprovedRoutes;
  return p;
}

// Whether the policy's outcome can differ between the two records.
bool SamePolicyInputs(const NodeRecord& a, const NodeRecord& b) {
  // A missing Hostinfo, missing RoutableIPs and an empty list count as equal, since PolicyNodeOf
  // gives no advertised routes for all three.
  auto routes = [](const NodeRecord& n) {
    return n.Hostinfo && n.Hostinfo->RoutableIPs ? *n.Hostinfo->RoutableIPs : std::vector<netip::Prefix>{};
  };
  // True when the compiled policy may be kept. Any record field that PolicyNodeOf reads must be
  // compared here, or a change to it would leave a stale policy in the view.
  return a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 && a.User == b.User && a.Tags == b.Tags && a.Host == b.Host &&
         routes(a) == routes(b) && a.ApprovedRoutes == b.ApprovedRoutes;
}

auto NodeIDLess = [](const std::shared_ptr<const NodeRecord>& n, int64_t id) { return n->ID.value() < id; };

}  // namespace

const NodeRecord* Snapshot::Find(corvcfg::NodeID id) const {
  // Lands on the first ID not below id, so the match must be checked: with IDs 2, 5 and 9, a
  // search for 6 reaches 9 and gives null. The pointer is borrowed, so the caller must keep the
  // snapshot alive.
  auto it = std::lower_bound(nodes.begin(), nodes.end(), id.value(), NodeIDLess);
  return it != nodes.end() && (*it)->ID == id ? it->get() : nullptr;
}

const NodePolicy* Snapshot::PolicyOf(corvcfg::NodeID id) const {
  if (!policy) return nullptr;
  auto it = policy->by_node.find(id.value());
  return it == policy->by_node.end() ? nullptr : &it->second;
}

NodeView::NodeView(Store& store, std::shared_ptr<const Policy> policy) : store_(store) {
  MutexLock lk(policy_mu_);
  policy_ = std::move(policy);
}

Result<std::shared_ptr<const Snapshot>> NodeView::View() {
  {
    MutexLock lk(view_mu_);
    if (view_) return view_;
  }
  // view_mu_ is released by now, as write_mu_ comes first in the lock order. Holding write_mu_
  // across the load keeps a node write from landing between the store read and the publishing. A
  // failed load leaves view_loaded_ false, so the next call tries again.
  MutexLock w(write_mu_);
  if (!view_loaded_) {
    auto s = std::make_shared<Snapshot>();
    HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, store_.ListNodes());
    for (NodeRecord& n : nodes) s->nodes.push_back(std::make_shared<const NodeRecord>(std::move(n)));
    std::sort(s->nodes.begin(), s->nodes.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
    HV_ASSIGN_OR_RETURN(std::vector<UserRecord> users, store_.ListUsers());
    auto by_id = std::make_shared<std::map<int64_t, UserRecord>>();
    for (UserRecord& u : users) (*by_id)[u.ID.value()] = std::move(u);
    s->users = std::move(by_id);
    MutexLock lk(view_mu_);
    view_ = std::move(s);
    view_loaded_ = true;
  }
  MutexLock lk(view_mu_);
  return view_;
}

Result<std::shared_ptr<const Snapshot>> NodeView::TakeSnapshot() {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> s, View());
  if (s->policy) return s;
  MutexLock c(compile_mu_);
  {
    MutexLock lk(view_mu_);
    s = view_;
  }
  if (s->policy) return s;
  std::shared_ptr<const Policy> policy;
  {
    MutexLock lk(policy_mu_);
    policy = policy_;
  }
  std::vector<PolicyNode> pn;
  pn.reserve(s->nodes.size());
  for (const auto& n : s->nodes) pn.push_back(PolicyNodeOf(*n, *s->users));
  std::vector<NodePolicy> compiled = policy->Compile(pn);
  auto pv = std::make_shared<PolicyView>();
  pv->generation = compiled_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i < s->nodes.size() && i < compiled.size(); i++) {
    const int64_t id = s->nodes[i]->ID.value();
    // emplace keeps an existing entry, so equal filters get the first one's key: filters A, B, A
    // yield f0, f1, f0.
    auto [it, fresh] =
        seen.emplace(wire::Marshal(compiled[i].packet_filter).value_or(""), "f" + std::to_string(seen.size()));
    pv->filter_group[id] = it->second;
    pv->by_node[id] = std::move(compiled[i]);
  }
  auto next = std::make_shared<Snapshot>(*s);
  next->policy = std::move(pv);
  MutexLock lk(view_mu_);
  // A write meanwhile made a newer view, which compiles anew.
  if (view_ == s) view_ = next;
  return std::shared_ptr<const Snapshot>(std::move(next));
}

void NodeView::EditViewLocked(const std::function<void(Snapshot&)>& edit) {
  if (!view_loaded_) return;
  std::shared_ptr<const Snapshot> cur;
  {
    MutexLock lk(view_mu_);
    cur = view_;
  }
  // Copies pointers, not records. TakeSnapshot may still swap in a compiled snapshot before the
  // swap below, but that one differs only in its policy, so no node or user change is lost.
  auto next = std::make_shared<Snapshot>(*cur);
  edit(*next);
  MutexLock lk(view_mu_);
  view_ = std::move(next);
}

void NodeView::PutNodeLocked(const NodeRecord& n) {
  if (!view_loaded_) return;
  std::optional<UserRecord> user;
  {
    MutexLock lk(view_mu_);
    if (!view_->users->contains(n.User.value())) {
      if (Result<UserRecord> u = store_.UserByID(n.User); u.ok()) user = *u;
    }
  }
  EditViewLocked([&](Snapshot& s) {
    if (user) {
      auto users = std::make_shared<std::map<int64_t, UserRecord>>(*s.users);
      (*users)[user->ID.value()] = *user;
      s.users = std::move(users);
    }
    auto rec = std::make_shared<const NodeRecord>(n);
    auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), n.ID.value(), NodeIDLess);
    if (it != s.nodes.end() && (*it)->ID == n.ID) {
      // Compared before the old record is replaced. A change to KeyExpiry alone keeps the policy,
      // while a new tag drops it.
      if (!SamePolicyInputs(**it, n)) s.policy = nullptr;
      *it = std::move(rec);
    } else {
      s.nodes.insert(it, std::move(rec));
      s.policy = nullptr;
    }
    if (user) s.policy = nullptr;
  });
}

Result<NodeRecord> NodeView::WriteRegistration(const NodeRegistration& reg, Time now) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.RegisterNode(reg, now);
  if (n.ok()) PutNodeLocked(*n);
  return n;
}

Result<NodeRecord> NodeView::WriteNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.UpdateNode(id, change);
  if (!n.ok()) return n;
  // The change made to the view's record keeps what was published ahead of
  // its store write.
  std::optional<NodeRecord> mine;
  if (view_loaded_) {
    MutexLock v(view_mu_);
    if (const NodeRecord* cur = view_->Find(id)) mine = *cur;
  }
  if (!mine) {
    PutNodeLocked(*n);
    return n;
  }
  // The same change goes to the store's record and to the view's, which may differ, so it must
  // suit both.
  change(*mine);
  PutNodeLocked(*mine);
  return *mine;
}

Result<NodeRecord> NodeView::PublishNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  HV_RETURN_IF_ERROR(View().error());
  MutexLock lk(write_mu_);
  std::optional<NodeRecord> rec;
  {
    MutexLock v(view_mu_);
    if (const NodeRecord* cur = view_->Find(id)) rec = *cur;
  }
  if (!rec) return ErrNotFound();
  change(*rec);
  PutNodeLocked(*rec);
  return *rec;
}

Error NodeView::StoreNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.UpdateNode(id, change);
  // The view already has the change from PublishNodeChange, so success leaves it alone. On failure
  // the store's record comes back, or the node goes if the store has none; any other lookup error
  // leaves the view as it is. The caller gets the update's error in each of these cases.
  if (n.ok()) return Error();
  Result<NodeRecord> stored = store_.NodeByID(id);
  if (stored.ok()) {
    PutNodeLocked(*stored);
  } else if (Is(stored.error(), ErrNotFound())) {
    EditViewLocked([&](Snapshot& s) {
      auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), id.value(), NodeIDLess);
      if (it != s.nodes.end() && (*it)->ID == id) {
        s.nodes.erase(it);
        s.policy = nullptr;
      }
    });
  }
  return n.error();
}

Error NodeView::WriteDeletion(corvcfg::NodeID id) {
  MutexLock lk(write_mu_);
  HV_RETURN_IF_ERROR(store_.DeleteNode(id));
  EditViewLocked([&](Snapshot& s) {
    auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), id.value(), NodeIDLess);
    if (it != s.nodes.end() && (*it)->ID == id) s.nodes.erase(it);
    s.policy = nullptr;
  });
  return Error();
}

void NodeView::SetPolicy(std::shared_ptr<const Policy> p) {
  {
    // policy_ is set before the old result is dropped. In the other order, TakeSnapshot could
    // compile the old policy in between and leave it attached; this way a compile under way finds
    // view_ replaced and does not publish its result.
    MutexLock lk(policy_mu_);
    policy_ = std::move(p);
  }
  MutexLock w(write_mu_);
  EditViewLocked([](Snapshot& s) { s.policy = nullptr; });
}

}  // namespace halvern::devcontrol
