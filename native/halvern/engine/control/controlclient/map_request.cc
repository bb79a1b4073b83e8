/*
 * Builds, sends and reads map requests for `Direct`. PollNetMap and SendUpdate both go through
 * sendMapRequest, which copies the shared state under `mu_`, posts the request over the noise
 * client and checks the status. With no updater the answer is drained; otherwise each message
 * passes readMapResponseMessage (framing) and mapSession::decodeMsg (zstd and JSON), then its side
 * effects are published and the map goes to the session. A watchdog task shares the request's
 * cancel function and ends a poll that falls silent. Scope guards do the teardown in reverse order
 * of their declaration, so that order matters.
 */
#include "control/controlclient/map_request.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/check.h"
#include "base/on_exit.h"
#include "base/sprintf.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/ping.h"
#include "control/qv2021/client.h"
#include "hostinfo/hostinfo.h"
#include "net/netio/conn.h"
#include "runtime/task.h"
#include "types/wire/json.h"
#include "util/httpbody/httpbody.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::controlclient {
namespace {

// The first allocation for a message; later ones double with what arrived.
constexpr size_t kMapReadChunk = 64 << 10;
// decodeMsg compares the whole decoded text with this, so a keep-alive that carries any other
// field, or is spaced differently, does not match.
constexpr std::string_view kPlainKeepAlive = R"({"KeepAlive":true})";
// Six characters of JSON text (a backslash, `u` and four zeros), not a NUL byte.
constexpr std::string_view kJSONEscapedZero = "\\u0000";
constexpr std::string_view kDefaultAutoUpdateCap = "default-auto-update";

// Reads exactly n bytes into p: ErrEOF when the body ends before the first,
// "unexpected EOF" when it ends later.
Error ReadMapBytes(httpapi::Body& body, uint8_t* p, size_t n, size_t* got) {
  // *got must be 0 on entry. It is kept up to date on failure too, so the caller knows how many
  // bytes of p are filled.
  while (*got < n) {
    Result<size_t> r = body.Read(std::span<uint8_t>(p + *got, n - *got));
    if (!r.ok()) {
      if (*got > 0 && Is(r.error(), netio::ErrEOF())) return netio::ErrUnexpectedEOF();
      return r.error();
    }
    *got += *r;
  }
  return Error();
}

// At most limit bytes of body, then closes it; a read error ends the text.
std::string ReadUpTo(httpapi::Body& body, size_t limit) {
  std::string out;
  uint8_t chunk[16 << 10];
  while (out.size() < limit) {
    // The read is capped by what is left of the limit, so the text never runs past it.
    Result<size_t> r = body.Read(std::span<uint8_t>(chunk, std::min(sizeof(chunk), limit - out.size())));
    if (!r.ok()) break;
    out.append(reinterpret_cast<const char*>(chunk), *r);
  }
  (void)body.Close();
  return out;
}

// Reads what is left of body and drops it.
void DrainMapBody(httpapi::Body& body) {
  uint8_t chunk[16 << 10];
  // Any read error ends the loop, EOF included; the caller does not learn which it was.
  while (body.Read(std::span<uint8_t>(chunk, sizeof(chunk))).ok()) {
  }
}

// Elements (2^26, about 67 million) and memory (4 GiB) are bounded apart from the text, since
// short JSON can decode into much larger structures.
wire::ReadLimits MapReadLimits() {
  // The decoded text may be as large as the decoder allows.
  return wire::ReadLimits{.max_bytes = kMaxDecodedMapMessage, .max_elements = size_t{1} << 26,
                          .max_memory = size_t{4} << 30};
}

}  // namespace

bool ignoreDialPlan() {
  static const bool ignore = hostinfo::IsInVM86();
  return ignore;
}

// Reads one frame. A body that ends before the first length byte gives plain EOF, the normal end
// between messages; an end anywhere later is "unexpected EOF".
Error readMapResponseMessage(httpapi::Body& body, std::string* buf) {
  uint8_t hdr[4];
  size_t have = 0;
  HV_RETURN_IF_ERROR(ReadMapBytes(body, hdr, sizeof(hdr), &have));
  // Bytes 03 01 00 00 give 3 + 1 * 256 = 259.
  const uint32_t size = uint32_t{hdr[0]} | uint32_t{hdr[1]} << 8 | uint32_t{hdr[2]} << 16 | uint32_t{hdr[3]} << 24;
  // Checked before anything is allocated for the message.
  if (size > kMaxMapMessageSize) {
    return Errorf("map response message size %d exceeds max %d", size, kMaxMapMessageSize);
  }
  buf->clear();
  size_t got = 0;
  while (got < size) {
    // ReadMapBytes fills the whole buffer or fails, so each pass starts with it full and grows it.
    // A 200 KiB message goes through sizes of 64, 128 and 200 KiB.
    if (got == buf->size()) buf->resize(std::min<size_t>(size, std::max(kMapReadChunk, got * 2)));
    size_t n = 0;
    Error err = ReadMapBytes(body, reinterpret_cast<uint8_t*>(buf->data()) + got, buf->size() - got, &n);
    got += n;
    if (err) {
      buf->resize(got);
      // ReadMapBytes reports plain EOF when the body ends exactly where a growth step begins. The
      // length has been read by then, so the message is cut short and the error must say so.
      return Is(err, netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : err;
    }
  }
  buf->resize(size);
  return Error();
}

// Decodes one message into resp, which the caller passes in fresh: the shortcut for a repeated
// keep-alive sets KeepAlive and touches nothing else.
Error mapSession::decodeMsg(std::string_view compressed, corvcfg::MapResponse* resp) {
  // Without the empty check, a message of length 0 would equal the still unset keepAliveZ and pass
  // for a keep-alive. As it is, it goes on to the decoder and fails there.
  if (!keepAliveZ.empty() && compressed == keepAliveZ) {
    resp->KeepAlive = true;
    return Error();
  }
  std::string json;
  HV_RETURN_IF_ERROR(zstdframe::AppendDecode(json, compressed, {zstdframe::MaxDecodedSize(kMaxDecodedMapMessage)}));
  // Counts decompressions, not messages: the shortcut above leaves it alone, while a frame whose
  // JSON then fails to parse is counted.
  ++ztdDecodesForTest;
  if (DevKnob().DumpNetMaps()) logger::StdLog(Sprintf("MapResponse: %s", wire::Indent(json, "    ")));
  // Only logged; decoding goes on with the text unchanged.
  if (json.find(kJSONEscapedZero) != std::string::npos) {
    logger::StdLog(Sprintf("[unexpected] zero byte in controlclient.Direct.decodeMsg into %s: %q",
                           "*corvcfg.MapResponse", json));
  }
  if (Error err = wire::Unmarshal(json, resp, MapReadLimits())) return Errorf("response: %v", err);
  // Remembers the compressed bytes, so that the next identical keep-alive costs a comparison
  // instead of a decode. The exact text match matters: a keep-alive that also holds, say, a ping
  // request must be decoded each time or the ping would be lost.
  if (resp->KeepAlive && json == kPlainKeepAlive) keepAliveZ.assign(compressed);
  return Error();
}

void rememberLastNetmapUpdater::UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) {
  {
    // The map is stored before the signal is sent, so whoever receives from `done` finds it in
    // Last(). Two updates before a receive leave one signal and the newer map.
    MutexLock lk(mu);
    last = std::move(nm);
  }
  (void)done.TrySend(Unit{});
}

// Null until the first update.
std::shared_ptr<const netmap::NetworkMap> rememberLastNetmapUpdater::Last() {
  MutexLock lk(mu);
  return last;
}

Result<std::shared_ptr<const netmap::NetworkMap>> NetmapFromMapResponseForDebug(const Context& ctx,
                                                                                const persist::PersistView& pr,
                                                                                const corvcfg::MapResponse* resp) {
  if (resp == nullptr) return Error::New("nil MapResponse");
  if (!resp->Node) return Error::New("MapResponse lacks Node");
  if (!pr.Valid()) return Error::New("PersistView invalid");
  // Declared before the session, which holds its address, so that it outlives it.
  rememberLastNetmapUpdater nu;
  mapSession ms(pr->PrivateNodeKey, &nu, nullptr);
  // The handler takes a mutable response; the caller's is const, so it gets a copy.
  corvcfg::MapResponse copy = *resp;
  if (Error err = ms.HandleNonKeepAliveMapResponse(ctx, &copy)) {
    ms.Close();
    return Errorf("HandleNonKeepAliveMapResponse: %w", err);
  }
  // Select gives the index of the case that was ready: 0 for a delivered map, 1 for a context that
  // ended first.
  const int which = Select(Recv(nu.done), Recv(ctx.Done()));
  std::shared_ptr<const netmap::NetworkMap> nm;
  // Taken from the session before it is closed.
  if (which == 0) nm = ms.netmap();
  ms.Close();
  if (which == 1) return ctx.Err();
  return nm;
}

// Runs until the poll fails or is cancelled; it has no successful return.
Error Direct::PollNetMap(const Context& ctx, NetmapUpdater& nu) { return sendMapRequest(ctx, true, &nu); }

// The missing updater makes the request ask for no peers and the answer be dropped undecoded.
Error Direct::SendUpdate(const Context& ctx) { return sendMapRequest(ctx, false, nullptr); }

void Direct::SetMapSessionDoneHookForTest(std::function<void(int64_t)> f) {
  MutexLock lk(mu_);
  map_session_done_for_test_ = std::move(f);
}

// Writes the node's ID and user profile from a new map into the stored identity. request_persist
// is the view the running poll started from, or last wrote itself.
void Direct::onSelfNodeChanged(const netmap::NetworkMap& nm, persist::PersistView* request_persist) {
  MutexLock lk(mu_);
  // Compares the shared pointers, not the contents. If the identity was replaced while the poll
  // ran, the pointers differ and the map of the old identity must not overwrite the new one.
  if (persist_.shared() == request_persist->shared() && persist_.Valid() && nm.SelfNode.Valid()) {
    persist::Persist p = *persist_;
    p.NodeID = nm.SelfNode->StableID;
    if (nm.UserProfiles) {
      auto it = nm.UserProfiles->find(nm.SelfNode->User);
      // With no valid profile for the node's user, the stored profile is kept.
      if (it != nm.UserProfiles->end() && it->second.Valid()) p.UserProfile = *it->second;
    }
    // Both views move to the new object together. If only `persist_` did, the next change within
    // the same poll would no longer match and would be dropped.
    persist_ = persist::PersistView(std::move(p));
    *request_persist = persist_;
  }
  // Set whether or not the identity matched; a map without a valid self node resets it to the zero
  // time.
  expiry_ = nm.SelfNode.Valid() ? nm.SelfNode->KeyExpiry : Time();
}

// The one path for both kinds of request. is_streaming keeps the loop reading after the first
// message, while a null nu means that the answer is not decoded at all.
Error Direct::sendMapRequest(const Context& ctx, bool is_streaming, NetmapUpdater* nu) {
  if (is_streaming && nu == nullptr) Fatal("cb must be non-nil if isStreaming is true");
  if (panic_on_use_) Fatal("tainted client");
  const Metrics& m = metrics();
  m.MapRequests->Add(1);
  m.MapRequestsActive->Add(1);
  OnExit lower_active([&m] { m.MapRequestsActive->Add(-1); });
  (is_streaming ? m.MapRequestsPoll : m.MapRequestsLite)->Add(1);

  persist::PersistView persist;
  key::MachinePublic server_noise_key;
  key::DiscoPublic disco_key;
  corvcfg::Hostinfo hi;
  std::string connection_handle;
  std::string qka_head;
  std::vector<netip::AddrPort> ep_addrs;
  std::vector<std::string> ep_texts;
  std::vector<corvcfg::EndpointType> ep_types;
  {
    // A snapshot: the key lookup, signing and network traffic below run without the lock, on
    // values that belong together.
    MutexLock lk(mu_);
    persist = persist_;
    server_noise_key = server_noise_key_;
    disco_key = disco_pub_key_;
    hi = hostInfoLocked();
    connection_handle = connection_handle_for_test_;
    qka_head = qka_head_;
    // The three lists run in parallel: entry i of each describes the same endpoint.
    for (const corvcfg::Endpoint& ep : endpoints_) {
      ep_addrs.push_back(ep.Addr);
      ep_texts.push_back(ep.Addr.String());
      ep_types.push_back(ep.Type);
    }
  }
  // Copied here because `hi` is moved into the request further down.
  const std::string backend_log_id = hi.BackendLogID;

  if (server_noise_key.IsZero()) return Error::New("control server is too old; no noise key");
  Result<key::MachinePrivate> machine_priv = get_machine_priv_key_();
  if (!machine_priv.ok()) return Errorf("getMachinePrivKey: %w", machine_priv.error());
  if (machine_priv->IsZero()) return Error::New("getMachinePrivKey returned zero key");
  if (!persist.Valid() || persist->PrivateNodeKey.IsZero()) return Error::New("privateNodeKey is zero");
  if (backend_log_id.empty()) return Error::New("hostinfo: BackendLogID missing");
  const key::NodePrivate node_priv = persist->PrivateNodeKey;
  const key::NodePublic node_pub = node_priv.Public();

  logf_("[v1] PollNetMap: stream=%v ep=%v", is_streaming, ep_texts);
  const logger::Logf vlogf = DevKnob().DumpNetMapsVerbose() ? logf_ : logger::Logf(logger::Discard);

  corvcfg::MapRequest request;
  request.Version = corvcfg::ProtocolCapabilityVersion;
  request.Compress = "zstd";
  request.KeepAlive = true;
  request.NodeKey = node_pub;
  request.DiscoKey = disco_key;
  request.Stream = is_streaming;
  request.Hostinfo = std::move(hi);
  request.DebugFlags = debug_flags_;
  request.OmitPeers = nu == nullptr;
  request.QKAHead = qka_head;
  request.ConnectionHandleForTest = connection_handle;
  if (!ep_addrs.empty()) {
    request.Endpoints = ep_addrs;
    request.EndpointTypes = ep_types;
  }

  if (!persist->AttestationKey.IsZero()) {
    request.HardwareAttestationKey = persist->AttestationKey.Public();
    // One reading of the clock serves both the signed text and the timestamp sent with it; two
    // readings could differ and the signature would not fit its timestamp. At Unix time 1700000000
    // the text is "1700000000|" followed by the node's public key.
    const Time now = clock_->Now();
    const std::string text = Sprintf("%d|%s", now.Unix(), node_pub.String());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    // Signing may change the key's state; the stored identity stays as it is.
    std::unique_ptr<key::HardwareAttestationKey> signer = persist->AttestationKey.get()->Clone();
    Result<std::vector<uint8_t>> sig = signer->Sign(std::span<const uint8_t>(digest, sizeof(digest)));
    if (sig.ok()) {
      request.HardwareAttestationKeySignature = std::move(*sig);
      request.HardwareAttestationKeySignatureTimestamp = now;
    } else {
      // Not fatal: the request still goes out with the attestation key but without a signature.
      logf_("failed to sign node key with hardware attestation key: %v", sig.error());
    }
  }

  std::vector<std::string> extra;
  if (health_.RouterHealth()) extra.push_back("warn-router-unhealthy");
  extra = health_.AppendWarnableDebugFlags(std::move(extra));
  if (!extra.empty()) {
    // Added to a copy, so that warnings of the moment do not pile up in `debug_flags_`.
    std::vector<std::string> flags = debug_flags_;
    flags.insert(flags.end(), extra.begin(), extra.end());
    request.DebugFlags = std::move(flags);
  }

  Result<std::string> body = encode(request);
  if (!body.ok()) {
    vlogf("netmap: encode: %v", body.error());
    return body.error();
  }

  std::pair<Context, CancelFunc> cancellable = WithCancel(ctx);
  const CancelFunc cancel = cancellable.second;
  OnExit cancel_on_return(cancel);
  // The stream is as long as the poll; only single messages are bounded.
  const Context poll_ctx = httpbody::WithMaxSize(cancellable.first, 0);

  const key::MachinePublic machine_pub = machine_priv->Public();
  const Time t0 = clock_->Now();
  Result<std::shared_ptr<NoiseClient>> nc = getNoiseClient();
  if (!nc.ok()) return Errorf("getNoiseClient: %w", nc.error());
  std::string url = server_url_;
  if (size_t at = url.find("http:"); at != std::string::npos) url.replace(at, 5, "https:");
  url += "/machine/map";

  // The watchdog: 120 s without a complete message cancels the request.
  qvtime::Timer watchdog = clock_->NewTimer(kMapWatchdogTimeout);
  // Captures by value, so the task leans on none of this function's locals. It ends on whichever
  // comes first, the timer or the end of the context.
  Task watchdog_task = Go("map-watchdog", [timer_c = watchdog.C, poll_ctx, cancel, logf = logf_, vlogf] {
    if (Select(Recv(timer_c), Recv(poll_ctx.Done())) == 0) {
      logf("map response long-poll timed out!");
      cancel();
      return;
    }
    vlogf("netmap: ending timeout goroutine");
  });
  // The cancel has to come before the join: a stopped timer no longer fires, so the ended context
  // is what wakes the task, and Join would otherwise wait forever.
  OnExit stop_watchdog([&] {
    watchdog.ctl->Stop();
    cancel();
    watchdog_task.Join();
  });

  Result<httpclient::Request> req = httpclient::NewRequest(poll_ctx, "POST", url);
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/json");
  qv2021::AddLBHeader(*req, node_pub);
  // Read before the next line moves the body away.
  req->content_length = static_cast<int64_t>(body->size());
  req->body = httpclient::StringBody(std::move(*body));
  Result<httpclient::Response> res = (*nc)->Do(std::move(*req));
  if (!res.ok()) {
    vlogf("netmap: Do: %v", res.error());
    return res.error();
  }
  vlogf("netmap: Do = %v after %v", res->status_code, roundToMillisecond(clock_->Since(t0)));
  OnExit close_body([&res] { (void)res->body->Close(); });

  if (res->status_code != 200) {
    // A 429 counts as rate limiting in any case, a 503 just when it carries Retry-After; a bare
    // 503 falls through to the plain error below.
    if (res->status_code == 429 || (res->status_code == 503 && !res->header.Get("Retry-After").empty())) {
      rateLimitError rle = parseRateLimitError(*res, clock_->Now());
      return Errorf("initial fetch failed %d: %w", res->status_code, MakeError<rateLimitError>(std::move(rle)));
    }
    const std::string text = ReadUpTo(*res->body, kMaxErrorBodyBytes);
    return Errorf("initial fetch failed %d: %.200s", res->status_code, std::string(ascii::TrimSpace(text)));
  }
  health_.NoteMapRequestHeard();
  // Gives the body a full period of its own, however long the response headers took.
  watchdog.ctl->Reset(kMapWatchdogTimeout);

  if (nu == nullptr) {
    // Nothing resets the timer during the drain, so one period covers all of it.
    DrainMapBody(*res->body);
    return Error();
  }

  mapSession sess(node_priv, nu, control_knobs_);
  sess.cancel = cancel;
  sess.logf = logf_;
  sess.vlogf = vlogf;
  sess.altClock = clock_;
  sess.machinePubKey = machine_pub;
  sess.onDebug = [this](const Context& c, const corvcfg::Debug& d) { return handleDebugMessage(c, d); };
  // Refers to the local `persist`, which is declared earlier and so outlives the session.
  sess.onSelfNodeChanged = [this, &persist](const std::shared_ptr<const netmap::NetworkMap>& nm) {
    onSelfNodeChanged(*nm, &persist);
  };
  OnExit close_session([&] {
    sess.Close();
    std::function<void(int64_t)> hook;
    {
      MutexLock lk(mu_);
      // The hook is copied under the lock and called outside it, so it may call methods that take
      // `mu_`.
      hook = map_session_done_for_test_;
    }
    if (hook) hook(sess.ztdDecodesForTest);
  });

  std::string buf;
  bool got_non_keep_alive = false;
  for (int64_t i = 0;; ++i) {
    // i counts messages, keep-alives included. A single fetch ends here after one message, with no
    // error unless the context has ended.
    if (i > 0 && !is_streaming) return poll_ctx.Err();
    watchdog.ctl->Reset(kMapWatchdogTimeout);
    vlogf("netmap: starting size read after %v (poll %v)", roundToMillisecond(clock_->Since(t0)), i);
    // Swapping with an empty string gives the memory back; clear() would keep the capacity.
    if (buf.capacity() > kMaxRetainedMapBuffer) std::string().swap(buf);
    if (Error err = readMapResponseMessage(*res->body, &buf)) {
      // A cancelled context makes the read fail in its own way; the context's error is the real
      // cause and replaces it.
      if (Error cerr = poll_ctx.Err()) err = cerr;
      vlogf("netmap: message read error after %v: %v", roundToMillisecond(clock_->Since(t0)), err);
      return err;
    }
    vlogf("netmap: read message of %d bytes after %v", buf.size(), roundToMillisecond(clock_->Since(t0)));

    corvcfg::MapResponse resp;
    if (Error err = sess.decodeMsg(buf, &resp)) {
      vlogf("netmap: decode error: %v", err);
      return err;
    }
    // Stopped while the message is handled, so slow handling does not count as silence from the
    // server. The next pass starts it again.
    watchdog.ctl->Stop();
    m.MapResponseMessage->Add(1);
    if (is_streaming) health_.GotStreamedMapResponse();

    // Everything from here to the KeepAlive check also applies to keep-alives, which may carry a
    // ping, a URL, the time or a dial plan.
    if (resp.PingRequest && isUniquePingRequest(&*resp.PingRequest)) {
      m.MapResponsePing->Add(1);
      // Gets its own copy, since resp ends with this pass of the loop.
      answerPing(std::make_shared<const corvcfg::PingRequest>(*resp.PingRequest));
    }
    // A server that repeats the same URL in message after message opens it once.
    if (!resp.PopBrowserURL.empty() && resp.PopBrowserURL != sess.lastPopBrowserURL) {
      sess.lastPopBrowserURL = resp.PopBrowserURL;
      if (pop_browser_) {
        logf_("netmap: control says to open URL %v; opening...", resp.PopBrowserURL);
        pop_browser_(resp.PopBrowserURL);
      } else {
        logf_("netmap: control says to open URL %v; no popBrowser func", resp.PopBrowserURL);
      }
    }
    if (resp.ClientVersion) client_version_pub_->Publish(*resp.ClientVersion);
    if (resp.ControlTime && !resp.ControlTime->IsZero()) {
      const Time t = resp.ControlTime->UTC();
      logf_.JSON(1, "controltime", t.FormatRFC3339Nano());
      control_time_pub_->Publish(ControlTime{.ClientID = control_client_id_, .Value = t});
    }
    vlogf(resp.KeepAlive ? "netmap: got keep-alive" : "netmap: got new map");
    if (resp.ControlDialPlan && !ignoreDialPlan()) {
      if (dial_plan_) {
        logf_("netmap: got new dial plan from control");
        dial_plan_->Store(std::make_shared<const corvcfg::ControlDialPlan>(*resp.ControlDialPlan));
      } else {
        logf_("netmap: [unexpected] new dial plan; nowhere to store it");
      }
    }
    if (resp.KeepAlive) {
      m.MapResponseKeepAlive->Add(1);
      continue;
    }
    if (resp.Node) {
      if (resp.Node->CapMap) {
        auto it = resp.Node->CapMap->find(corvcfg::nodecap::Cap(kDefaultAutoUpdateCap));
        if (it != resp.Node->CapMap->end() && it->second) {
          for (const corvcfg::RawMessage& v : *it->second) {
            // Values are raw JSON and compared as text: true with spaces around it counts, while 1
            // or a quoted "true" is logged and skipped.
            const std::string_view raw = ascii::TrimSpace(v.str());
            if (raw == "true" || raw == "false") {
              auto_update_pub_->Publish(AutoUpdate{.ClientID = control_client_id_, .Value = raw == "true"});
            } else {
              logf_("netmap: [unexpected] unknown %s in CapMap: %q", kDefaultAutoUpdateCap, v.str());
            }
          }
        }
      }
      // Unset differs from false: it publishes nothing.
      if (auto [v, ok] = resp.DeprecatedDefaultAutoUpdate.Get(); ok) {
        auto_update_pub_->Publish(AutoUpdate{.ClientID = control_client_id_, .Value = v});
      }
    }
    m.MapResponseMap->Add(1);
    // The first map must describe this node, as later ones may be deltas on top of it. Keep-alives
    // never get this far, so any number of them may come before it.
    if (got_non_keep_alive) {
      m.MapResponseMapDelta->Add(1);
    } else if (!resp.Node) {
      logf_("initial MapResponse lacked Node");
      return Error::New("initial MapResponse lacked node");
    }
    if (Error err = sess.HandleNonKeepAliveMapResponse(poll_ctx, &resp)) return err;
    got_non_keep_alive = true;
  }
}

}  // namespace halvern::controlclient
