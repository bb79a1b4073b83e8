// The debug routes: the action switch, component logging, the event bus,
// dial tests, log injection, the packet filter and optional features.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "feature/feature.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/notify.h"
#include "ipn/notify_fields.h"
#include "net/netio/dialer.h"
#include "runtime/chan.h"
#include "types/wire/json.h"
#include "types/wire/record.h"
#include "util/eventbus/eventbus.h"

namespace halvern::localapi {

namespace {

using httpapi::ResponseWriter;
using Req = httpapi::Request;

// 4 MiB, the limit these routes pass to ReadBody.
constexpr size_t kDebugMaxBody = 4 << 20;

// A parameter from the query string or a form-encoded body.
std::string DebugFormValue(const Req& r, std::string_view key) {
  // The query string wins. An empty value there counts as absent and lets the body be tried.
  if (std::string v = r.FormValue(key); !v.empty()) return v;
  // The test is for a prefix so that a Content-Type with a trailing "; charset=..." still counts
  // as a form.
  if (r.method != "POST" || !r.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) return "";
  Result<std::string> body = ReadBody(r, kDebugMaxBody);
  // A body that can't be read looks like a missing parameter to the caller; no error is reported
  // from here.
  if (!body.ok()) return "";
  // A form body has the same syntax as a query string, so a scratch request lets the existing
  // query parser read it.
  Req form;
  form.raw_query = *body;
  return form.FormValue(key);
}

// An empty list is written as []. Callers that want null or no key at all test for emptiness
// first.
void DebugWriteStrings(wire::Writer& jw, const std::vector<std::string>& list) {
  jw.BeginArray();
  for (const std::string& s : list) jw.String(s);
  jw.EndArray();
}

// The finished document in jw as the answer.
void DebugWriteDoc(ResponseWriter& w, wire::Writer& jw) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(jw.Take() + "\n");
}

// The value is marshalled before any header or body is written, so a failure can still be answered
// with 500.
template <typename T>
void DebugWriteIndented(ResponseWriter& w, const T& v) {
  Result<std::string> js = wire::Marshal(v);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write(IndentTabs(*js) + "\n");
}

// Past the permission check, problems are reported in the "Error" field of a normal JSON answer
// and not through the status code; an empty string there means success.
void serveComponentDebugLogging(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  const std::string component = DebugFormValue(r, "component");
  const std::string secs_text = DebugFormValue(r, "secs");
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(secs_text.data(), secs_text.data() + secs_text.size(), secs, 10);
  // The whole text has to be a number. "60s", an empty text and a value too large for 64 bits all
  // become 0, which turns the logging off.
  if (ec != std::errc() || end != secs_text.data() + secs_text.size()) secs = 0;
  // Far enough to mean "on"; keeps the deadline's arithmetic in range.
  secs = std::min<int64_t>(secs, int64_t{100} * 365 * 24 * 3600);
  std::string err;
  // No socket-statistics logger exists here, so "sockstats" is unknown too.
  if (component != "magicsock" && component != "syspolicy") {
    err = Sprintf("unknown component %q", component);
  } else {
    // A deadline not in the future turns the logging off.
    const Time until = secs > 0 ? h.clock().Now().Add(Duration(secs) * 1000000000) : Time();
    // The capped seconds keep this deadline in range: 3,153,600,000 s is about 3.15e18 ns, below
    // the 64-bit limit of about 9.22e18.
    if (Error e = h.LocalBackend()->SetComponentDebugLogging(component, until)) err = e.Message();
  }
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("Error");
  jw.String(err);
  jw.EndObject();
  DebugWriteDoc(w, jw);
}

// Runs one action of the debug route; the answer is written on success.
Error RunDebugAction(Handler& h, ResponseWriter& w, const Req& r, const std::string& action) {
  // Each branch below either returns an error before writing anything, which serveDebug turns into
  // a 400, or writes its answer and returns an empty Error. A new action must keep to that, or an
  // error text would follow a partial answer.
  Backend* b = h.LocalBackend();
  // Returns the empty Error that means success, so a branch can end with "return done()".
  const auto done = [&w] {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("done\n");
    return Error();
  };
  const auto json = [&w](const std::string& js) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(js + "\n");
    return Error();
  };
  if (action == "notify") {
    HV_ASSIGN_OR_RETURN(std::string body, ReadBody(r, kDebugMaxBody));
    ipn::Notify n;
    wire::Reader rd(body);
    // The result of decoding is taken from Finish alone, which is checked before SendNotify, so a
    // malformed body notifies nobody.
    wire::DecodeRecord<ipn::kNotifyReadFields>(rd, &n, "Notify");
    HV_RETURN_IF_ERROR(rd.Finish());
    b->SendNotify(n);
    return done();
  }
  if (action == "rebind") {
    HV_RETURN_IF_ERROR(b->DebugRebind());
    return done();
  }
  if (action == "restun") {
    HV_RETURN_IF_ERROR(b->DebugReSTUN());
    return done();
  }
  if (action == "statedir") {
    HV_ASSIGN_OR_RETURN(std::string js, wire::Marshal(b->StateDir()));
    return json(js);
  }
  // The backend hands over finished JSON here, so it is not marshalled again.
  if (action == "control-knobs") return json(b->ControlKnobsJSON());
  if (action == "failover-zuzu") {
    HV_ASSIGN_OR_RETURN(int region, b->DebugFailoverZUZU());
    w.Header().Set("Content-Type", "text/plain");
    w.Write(std::to_string(region) + "done\n");
    return Error();
  }
  if (action == "pick-new-zuzu") {
    HV_RETURN_IF_ERROR(b->DebugPickNewZUZU());
    return done();
  }
  if (action == "current-netmap") {
    std::shared_ptr<const netmap::NetworkMap> nm = b->NetMapWithPeers();
    // Reaches the client as a 400, like other errors of this route; the packet filter routes
    // answer 404 for the same condition.
    if (!nm) return Errorf("no netmap");
    HV_ASSIGN_OR_RETURN(std::string js, wire::Marshal(*nm));
    return json(js);
  }
  if (action == "break-tcp-conns") {
    HV_RETURN_IF_ERROR(b->DebugBreakTCPConns());
    return done();
  }
  if (action == "peer-disco-keys") {
    HV_ASSIGN_OR_RETURN(auto keys, b->DebugPeerDiscoKeys());
    HV_ASSIGN_OR_RETURN(std::string js, wire::Marshal(keys));
    return json(js);
  }
  if (action == "break-zuzu-conns") {
    HV_RETURN_IF_ERROR(b->DebugBreakZUZUConns());
    return done();
  }
  if (action == "rotate-disco-key") {
    HV_RETURN_IF_ERROR(b->DebugRotateDiscoKey());
    return done();
  }
  if (action == "zuzu-set-homeless" || action == "zuzu-unset-homeless") {
    // Both actions share one call; the comparison gives true for setting and false for unsetting.
    HV_RETURN_IF_ERROR(b->DebugSetHomeless(action == "zuzu-set-homeless"));
    return done();
  }
  if (action == "force-prefer-zuzu") {
    HV_ASSIGN_OR_RETURN(std::string body, ReadBody(r, kDebugMaxBody));
    // Read as 64 bits so that a number too large for an int is refused below and not cut down by
    // the cast: 4294967297 would typically become region 1.
    int64_t region = 0;
    wire::Reader rd(body);
    rd.ReadInt(&region, "int");
    HV_RETURN_IF_ERROR(rd.Finish());
    if (region < INT32_MIN || region > INT32_MAX) return Errorf("region %v out of range", region);
    HV_RETURN_IF_ERROR(b->DebugForcePreferZUZU(static_cast<int>(region)));
    return done();
  }
  if (action == "clear-netmap-cache") {
    b->ClearNetmapCache(r.ctx);
    return done();
  }
  if (action == "peer-relay-servers") {
    HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> servers, b->DebugPeerRelayServers());
    // Sorted as addresses, before conversion to text, so numeric order decides and the answer does
    // not depend on the backend's order.
    std::sort(servers.begin(), servers.end());
    std::vector<std::string> texts;
    for (const netip::Addr& s : servers) texts.push_back(s.String());
    HV_ASSIGN_OR_RETURN(std::string js, wire::Marshal(texts));
    w.Write(js + "\n");
    return Error();
  }
  if (action == "force-netmap-update") {
    HV_RETURN_IF_ERROR(b->DebugForceNetmapUpdate());
    return done();
  }
  // Reached when neither the query nor a form body names an action, so the caller hears about the
  // missing parameter and not about an unknown action "".
  if (action.empty()) return Errorf("missing parameter 'action'");
  return Errorf("unknown action %q", action);
}

void serveDebug(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  std::string action = r.header.Get("Debug-Action");
  // The header counts only for "notify", whose body is the JSON message itself. Skipping the form
  // lookup then leaves that body to RunDebugAction. With any other header value the action comes
  // from the parameters.
  if (action != "notify") action = DebugFormValue(r, "action");
  if (Error err = RunDebugAction(h, w, r, action)) httpapi::Error(w, err.Message(), 400);
}

void serveDebugRotateDiscoKey(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  // The same backend call as the "rotate-disco-key" action, but a failure here is answered with
  // 500, not 400.
  if (Error err = h.LocalBackend()->DebugRotateDiscoKey()) return httpapi::Error(w, err.Message(), 500);
  w.Header().Set("Content-Type", "text/plain");
  w.Write("done\n");
}

void serveDevSetStateStore(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  // Write permission alone is not enough: the caller must also be known and be a local admin. A
  // request without an Actor is refused before the pointer is used.
  if (!h.Actor || !h.Actor->IsLocalAdmin(h.LocalBackend()->OperatorUserID())) {
    return httpapi::Error(w, "dev-set-state-store access denied; must be a local admin", 401);
  }
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  const std::string key = DebugFormValue(r, "key");
  const std::string value = DebugFormValue(r, "value");
  if (Error err = h.LocalBackend()->SetDevStateStore(key, value)) return httpapi::Error(w, err.Message(), 500);
  w.Header().Set("Content-Type", "text/plain");
  w.Write("done\n");
}

// "pkg.Name" without its package.
std::string BareTypeName(const std::string& name) {
  // Cuts at the last dot, so "a.b.Name" gives "Name"; a name without a dot is returned whole.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// One streamed event as JSON: the event's own JSON as "Event", or, for one
// without a JSON form, the text that says so.
Result<std::string> DebugEventJSON(int64_t count, const eventbus::RoutedEvent& ev, const std::string* event_json) {
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("Count");
  jw.Int(count);
  jw.Key("Type");
  jw.String(ev.event.type.Name());
  jw.Key("From");
  jw.String(ev.from ? ev.from->Name() : "");
  jw.Key("To");
  // An event with no recipients gets null here, not an empty array.
  if (ev.to.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    // A null client keeps its place in the list as an empty name.
    for (const auto& c : ev.to) jw.String(c ? c->Name() : "");
    jw.EndArray();
  }
  jw.Key("Event");
  if (event_json != nullptr) {
    // Event JSON that the writer rejects shows up in the jw.ok() check below, and DebugEventLine
    // then falls back to the text form.
    jw.RawChecked(*event_json);
  } else {
    jw.String("failed to marshal JSON for " + ev.event.type.Name());
  }
  jw.EndObject();
  if (!jw.ok()) return jw.error();
  return jw.Take();
}

// Tries three forms in turn: the event with its own JSON, the same record with a failure text as
// "Event", and last a line formatted by hand. The caller therefore has something to send for each
// event, and one that can't be marshalled does not end the stream.
std::string DebugEventLine(int64_t count, const eventbus::RoutedEvent& ev) {
  if (Result<std::string> event = ev.event.JSON(); event.ok()) {
    if (Result<std::string> line = DebugEventJSON(count, ev, &*event); line.ok()) return *line;
  }
  if (Result<std::string> line = DebugEventJSON(count, ev, nullptr); line.ok()) return *line;
  return Sprintf("{\"Count\": %d, \"Event\":\"[ERROR] failed to marshal JSON for %s\\n\"}", count,
                 ev.event.type.Name());
}

void serveDebugBusEvents(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "event bus access denied", 403);
  if (r.method != "GET") return httpapi::Error(w, "GET required", 405);
  const std::shared_ptr<eventbus::Bus>& bus = h.eventBus();
  if (!bus) return httpapi::Error(w, "event bus not running", 204);
  // Checked before the first write, while a 500 can still be sent. Without flushing, events could
  // sit in a buffer and not reach the listener as they happen.
  httpapi::Flusher* f = w.flusher();
  if (f == nullptr) return httpapi::Error(w, "streaming unsupported", 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write("{\"Event\":\"[event listener connected]\\n\"}\n");
  (void)f->Flush();

  std::shared_ptr<eventbus::Subscriber<eventbus::RoutedEvent>> mon = bus->Debugger().WatchBus();
  // Closes the subscription on each way out of the loop, including a failed flush, so a listener
  // that has gone does not leave its watch behind.
  struct CloseOnReturn {
    std::shared_ptr<eventbus::Subscriber<eventbus::RoutedEvent>> m;
    ~CloseOnReturn() { m->Close(); }
  } close_mon{mon};
  int64_t count = 0;
  for (;;) {
    eventbus::RoutedEvent ev;
    // The result is the position of the case that was ready: 0 for an event, 1 for the end of the
    // request, 2 for the end of the subscription.
    const int which = Select(Recv(mon->Events(), &ev), Recv(r.ctx.Done()), Recv(mon->Done()));
    if (which == 1) {
      w.Write("{\"Event\":\"[event listener closed]\\n\"}");
      (void)f->Flush();
      return;
    }
    if (which == 2) return;
    w.Write(DebugEventLine(count++, ev));
    // A flush error means the answer can no longer be delivered, so the watch ends.
    if (f->Flush()) return;
  }
}

void serveEventBusGraph(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "GET required", 405);
  const std::shared_ptr<eventbus::Bus>& bus = h.eventBus();
  if (!bus) return httpapi::Error(w, "event bus not running", 412);
  eventbus::Debugger dbg = bus->Debugger();
  // Keyed by the bare type name, which also puts the answer in name order. Types from different
  // packages with the same bare name share an entry: "a.Update" and "b.Update" both land under
  // "Update".
  std::map<std::string, eventbus::DebugTopic> topics;
  for (const std::shared_ptr<eventbus::Client>& c : dbg.Clients()) {
    for (const eventbus::EventType& t : dbg.PublishTypes(c)) {
      eventbus::DebugTopic& topic = topics[BareTypeName(t.Name())];
      topic.name = BareTypeName(t.Name());
      // A topic holds one publisher name; if several clients publish the type, the last one
      // visited stays.
      topic.publisher = c->Name();
    }
    for (const eventbus::EventType& t : dbg.SubscribeTypes(c)) {
      eventbus::DebugTopic& topic = topics[BareTypeName(t.Name())];
      topic.name = BareTypeName(t.Name());
      topic.subscribers.push_back(c->Name());
    }
  }
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("Topics");
  jw.BeginArray();
  for (const auto& [name, t] : topics) {
    jw.BeginObject();
    jw.Key("Name");
    jw.String(t.name);
    jw.Key("Publisher");
    jw.String(t.publisher);
    jw.Key("Subscribers");
    // A topic that is published but has no subscribers is listed with null.
    if (t.subscribers.empty()) {
      jw.Null();
    } else {
      DebugWriteStrings(jw, t.subscribers);
    }
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
  DebugWriteDoc(w, jw);
}

void serveDebugBusQueues(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "GET required", 405);
  const std::shared_ptr<eventbus::Bus>& bus = h.eventBus();
  if (!bus) return httpapi::Error(w, "event bus not running", 412);
  eventbus::Debugger dbg = bus->Debugger();
  struct clientQueue {
    std::string name;
    size_t depth = 0;
    std::vector<std::string> sub;
    std::vector<std::string> pub;
  };
  std::vector<clientQueue> queues;
  for (const std::shared_ptr<eventbus::Client>& c : dbg.Clients()) {
    clientQueue q;
    q.name = c->Name();
    // A client without a subscribe queue keeps the depth of 0.
    if (auto sq = dbg.SubscribeQueue(c)) q.depth = sq->size();
    for (const eventbus::EventType& t : dbg.SubscribeTypes(c)) q.sub.push_back(t.Name());
    for (const eventbus::EventType& t : dbg.PublishTypes(c)) q.pub.push_back(t.Name());
    queues.push_back(std::move(q));
  }
  // The deepest queue comes first, so a client that falls behind is at the top; equal depths are
  // ordered by name. Depths b=3, c=0, a=0 come out as b, a, c.
  std::sort(queues.begin(), queues.end(), [](const clientQueue& a, const clientQueue& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.name < b.name;
  });
  const auto pq = dbg.PublishQueue();
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("publishQueueDepth");
  jw.Uint(pq ? pq->size() : 0);
  jw.Key("clients");
  jw.BeginArray();
  for (const clientQueue& q : queues) {
    jw.BeginObject();
    jw.Key("name");
    jw.String(q.name);
    jw.Key("subscribeDepth");
    jw.Uint(q.depth);
    // Both lists are written the same way, through pointers so they aren't copied. An empty list
    // leaves its key out, unlike "Subscribers" in the graph, which becomes null.
    for (const auto& [key, list] : {std::pair{"subscribeTypes", &q.sub}, std::pair{"publishTypes", &q.pub}}) {
      if (list->empty()) continue;
      jw.Key(key);
      DebugWriteStrings(jw, *list);
    }
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
  DebugWriteDoc(w, jw);
}

void serveDebugDialTypes(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug-dial-types access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "only POST allowed", 405);
  const std::string joined = DebugFormValue(r, "ip") + ":" + DebugFormValue(r, "port");
  Result<netip::AddrPort> ap = netip::ParseAddrPort(joined);
  if (!ap.ok()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write(Sprintf("invalid address %q: %v", joined, ap.error()));
    return;
  }
  const std::string network = DebugFormValue(r, "network");
  const std::string addr = ap->String();
  // One five-second deadline covers all the dials. They run side by side, so the limits do not add
  // up.
  auto [ctx, cancel] = WithTimeout(r.ctx, 5 * kSecond);
  struct result {
    std::string name;
    std::shared_ptr<netio::Conn> conn;
    Error err;
  };
  // The capacity must be at least the number of dials. The tasks are joined before the first Recv,
  // so a Send that had to wait for a receiver would block its task, and the join, for good.
  Chan<result> results(4);
  Backend* b = h.LocalBackend();
  using DialFn = std::function<Result<std::shared_ptr<netio::Conn>>()>;
  netio::Dialer peer;
  // The two plain dialers differ only in this hook, so comparing PeerDial with BareDial shows its
  // effect.
  peer.control = b->PeerDialControlFunc();
  const netio::Dialer bare;
  const std::vector<std::pair<std::string, DialFn>> dials = {
      {"SystemDial", [&, ctx = ctx] { return b->SystemDial(ctx, network, addr); }},
      {"UserDial", [&, ctx = ctx] { return b->UserDial(ctx, network, addr); }},
      {"PeerDial", [&, ctx = ctx] { return peer.DialContext(ctx, network, addr); }},
      {"BareDial", [&, ctx = ctx] { return bare.DialContext(ctx, network, addr); }},
  };
  std::vector<std::thread> tasks;
  for (const auto& d : dials) {
    // Capturing by reference is sound because the tasks are joined before results and dials go out
    // of scope.
    tasks.emplace_back([&results, &d] {
      Result<std::shared_ptr<netio::Conn>> c = d.second();
      results.Send(result{d.first, c.ok() ? *c : nullptr, c.ok() ? Error() : c.error()});
    });
  }
  // Joining comes before cancel, so a dial still under way gets its full time and is not cut short
  // by the cancellation.
  for (std::thread& t : tasks) t.join();
  cancel();
  w.Header().Set("Content-Type", "text/plain");
  for (size_t i = 0; i < dials.size(); i++) {
    // Results arrive in the order the dials finished, not the order of the table, which is why
    // each one carries its name.
    result res = results.Recv();
    w.Write(Sprintf("[%s] connected=%v err=%v\n", res.name, res.conn != nullptr,
                    res.err ? res.err.Message() : std::string("<nil>")));
    // The connection was opened only to see whether it could be, so it is closed without being
    // used.
    if (res.conn) (void)res.conn->Close();
  }
}

struct logRequestJSON {
  std::vector<std::string> Lines;
  std::string Prefix;
};

// Lines through a token bucket that waits instead of dropping: 60 tokens,
// one more each 20 ms of the handler's clock.
class DebugLogLimiter {
 public:
  // Logs each line, waiting for tokens; ends early when ctx ends.
  void Log(Handler& h, const Context& ctx, const std::string& prefix, const std::vector<std::string>& lines) {
    // Held for the whole call, waits included, so the lines of two requests don't mix; a second
    // request waits until the first is done.
    std::lock_guard lk(mu_);
    qvtime::Clock& clock = h.clock();
    // A bucket runs on one clock; another clock starts a full one.
    if (clock_ != &clock) {
      clock_ = &clock;
      // Makes the next Refill start afresh, as times from two clocks can't be compared.
      started_ = false;
    }
    for (const std::string& line : lines) {
      Refill(clock.Now());
      if (tokens_ < 1) {
        qvtime::Timer t = clock.NewTimer(40 * kMillisecond);
        // Index 1 means the request ended during the wait. The timer is stopped and the remaining
        // lines are not logged.
        if (Select(Recv(t.C), Recv(ctx.Done())) == 1) {
          t.ctl->Stop();
          return;
        }
        Refill(clock.Now());
        // Happens only if the clock moved by less than 20 ms across the wait. The line is skipped,
        // so the loop can't spin on it.
        if (tokens_ < 1) {
          fprintf(stderr, "[unexpected] error rate-limiting in SlowLoggerWithClock\n");
          continue;
        }
      }
      tokens_ -= 1;
      h.Logf("%s: %s", prefix, line);
    }
  }

 private:
  static constexpr int64_t kBurst = 60;
  static constexpr int64_t kEveryNanos = 20 * 1000 * 1000;

  void Refill(Time now) {
    // The first use fills the bucket, so a burst of 60 is available straight away.
    if (!started_) {
      started_ = true;
      tokens_ = kBurst;
      last_ = now;
      return;
    }
    // Only whole tokens count. After 50 ms this gives 2 and last_ moves on by 40 ms, so the other
    // 10 ms still count towards the next token.
    const int64_t earned = now.Sub(last_).count() / kEveryNanos;
    // Also covers a clock that went backwards; last_ stays put, so the time already counted is not
    // paid out twice.
    if (earned <= 0) return;
    tokens_ = std::min(kBurst, tokens_ + earned);
    last_ = last_.Add(Duration(earned * kEveryNanos));
    // A full bucket can't save up more, so leftover time is dropped.
    if (tokens_ == kBurst) last_ = now;
  }

  std::mutex mu_;
  // Used only to recognise a change of clock and never dereferenced.
  const qvtime::Clock* clock_ = nullptr;
  bool started_ = false;
  int64_t tokens_ = 0;
  Time last_;
};

// One limiter serves the whole process, so all debug-log requests draw on the same 60 tokens. It
// is never deleted, so a request running during exit can't find it destroyed.
DebugLogLimiter& TheDebugLogLimiter() {
  static auto* l = new DebugLogLimiter();
  return *l;
}

void serveDebugLog(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug-log access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "only POST allowed", 405);
  // Flushes on each return from here on, after the lines are logged as well as after a bad body.
  // The two refusals above come before it and flush nothing.
  struct FlushLogs {
    Backend* b;
    ~FlushLogs() { b->TryFlushLogs(); }
  } flush_on_return{h.LocalBackend()};
  Result<std::string> body = ReadBody(r, kDebugMaxBody);
  logRequestJSON req;
  bool ok = body.ok();
  if (ok) {
    wire::Reader rd(*body);
    rd.ReadObject([&](std::string_view key) {
      if (key == "Lines") {
        wire::Decode(rd, &req.Lines);
      } else if (key == "Prefix") {
        rd.ReadString(&req.Prefix);
      } else {
        // An unknown key is allowed, but its value must be consumed for the reader to reach the
        // next key.
        rd.Skip();
      }
    });
    // Finish returns an error that tests true on failure, hence the negation. It is the one check
    // on everything read above, so no line is logged from a body that is partly valid.
    ok = !rd.Finish();
  }
  if (!ok) return httpapi::Error(w, "invalid JSON body", 400);
  TheDebugLogLimiter().Log(h, r.ctx, req.Prefix.empty() ? "debug-log" : req.Prefix, req.Lines);
  // Also sent when Log stopped early, so a 204 does not prove that each line was logged.
  w.WriteHeader(204);
}

// Serves both packet filter routes: rules picks PacketFilterRules, otherwise PacketFilter is
// written. Only these fields are read, so the map without peers is enough.
void servePacketFilter(Handler& h, ResponseWriter& w, bool rules) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return httpapi::Error(w, "no netmap", 404);
  if (rules) return DebugWriteIndented(w, nm->PacketFilterRules);
  DebugWriteIndented(w, nm->PacketFilter);
}

void serveDebugPacketFilterRules(Handler& h, ResponseWriter& w, const Req&) { servePacketFilter(h, w, true); }
void serveDebugPacketFilterMatches(Handler& h, ResponseWriter& w, const Req&) { servePacketFilter(h, w, false); }

void serveDebugPeerEndpointChanges(Handler& h, ResponseWriter& w, const Req& r) {
  // Read permission is enough here, unlike the routes that change state.
  if (!h.PermitRead) return httpapi::Error(w, "status access denied", 403);
  const std::string ip_text = DebugFormValue(r, "ip");
  // Tested apart from parsing so that a missing parameter and a malformed address get different
  // messages.
  if (ip_text.empty()) return httpapi::Error(w, "missing 'ip' parameter", 400);
  Result<netip::Addr> ip = netip::ParseAddr(ip_text);
  if (!ip.ok()) return httpapi::Error(w, "invalid IP", 400);
  Result<std::string> js = h.LocalBackend()->PeerEndpointChangesJSON(r.ctx, *ip);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write(IndentTabs(*js) + "\n");
}

void serveDebugOptionalFeatures(Handler&, ResponseWriter& w, const Req&) {
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("Features");
  jw.BeginObject();
  for (const auto& [name, on] : feature::Registered()) {
    jw.Key(name);
    jw.Bool(on);
  }
  jw.EndObject();
  // "Disabled" appears only when something is disabled, so a client must treat the missing key as
  // an empty list. It sits beside "Features", not inside it.
  if (std::vector<std::string> disabled = feature::EnvDisabled(); !disabled.empty()) {
    std::sort(disabled.begin(), disabled.end());
    jw.Key("Disabled");
    DebugWriteStrings(jw, disabled);
  }
  jw.EndObject();
  DebugWriteDoc(w, jw);
}

}  // namespace

// A handler in this file can be reached only through its entry here; the name is the part of the
// path that clients use.
void RegisterDebugRoutes() {
  Register("component-debug-logging", serveComponentDebugLogging);
  Register("debug", serveDebug);
  Register("debug-rotate-disco-key", serveDebugRotateDiscoKey);
  Register("dev-set-state-store", serveDevSetStateStore);
  Register("debug-bus-events", serveDebugBusEvents);
  Register("debug-bus-graph", serveEventBusGraph);
  Register("debug-bus-queues", serveDebugBusQueues);
  Register("debug-dial-types", serveDebugDialTypes);
  Register("debug-log", serveDebugLog);
  Register("debug-packet-filter-matches", serveDebugPacketFilterMatches);
  Register("debug-packet-filter-rules", serveDebugPacketFilterRules);
  Register("debug-peer-endpoint-changes", serveDebugPeerEndpointChanges);
  Register("debug-optional-features", serveDebugOptionalFeatures);
  RegisterZUZURegionRoute();
}

}  // namespace halvern::localapi
