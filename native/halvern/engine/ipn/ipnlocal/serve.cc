// The serve configuration: checking and storing a new one per profile,
// reloading the stored text.
#include <sys/stat.h>

#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/sprintf.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "ipn/localapi/backend.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

const Error& ErrETagMismatch() { return localapi::ErrETagMismatch(); }

namespace {

constexpr std::string_view kServeKeyPrefix = "_serve/";

std::string serveStateKey(const std::string& profileID) { return std::string(kServeKeyPrefix) + profileID; }

std::string sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof(sum)));
}

// The kind of a port handler, as validation messages name it.
enum class serveType { https = 0, http = 1, tcp = 2, tlsTerminatedTCP = 3, unknown = -1 };

std::string_view serveTypeName(serveType t) {
  switch (t) {
    case serveType::https:
      return "https";
    case serveType::http:
      return "http";
    case serveType::tcp:
      return "tcp";
    case serveType::tlsTerminatedTCP:
      return "tls-terminated-tcp";
    default:
      return "unknownServeType";
  }
}

serveType serveTypeFromPortHandler(const ipn::TCPPortHandlerView& h) {
  if (h.HTTP()) return serveType::http;
  if (h.HTTPS()) return serveType::https;
  if (!h.TerminateTLS().empty()) return serveType::tlsTerminatedTCP;
  if (!h.TCPForward().empty()) return serveType::tcp;
  return serveType::unknown;
}

// Whether a service has a TCP or Web entry that is not null.
bool hasHandlers(const ipn::ServiceConfigView& svc) {
  bool any = false;
  auto found = [&](const auto&, const auto& v) {
    any = v.Valid();
    return !any;
  };
  svc.TCP().All(found);
  if (!any) svc.Web().All(found);
  return any;
}

Error validateServeConfigUpdate(const ipn::ServeConfigView& existing, const ipn::ServeConfigView& incoming) {
  if (!incoming.Valid()) return Error();
  Error err;
  incoming.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
    if (svc.Valid() && svc.Tun() && hasHandlers(svc)) {
      err = Errorf("cannot configure TUN mode in combination with TCP or web handlers for %s", name.str());
    }
    return !err;
  });
  if (err || !existing.Valid()) return err;

  incoming.Foreground().All([&](const std::string& id, const ipn::ServeConfigView& fg) {
    if (!fg.Valid() || existing.Foreground().Get(id).Valid()) return true;
    fg.TCPs([&](uint16_t port, const ipn::TCPPortHandlerView&) {
      if (existing.FindTCP(port).second) err = Errorf("listener already exists for port %d", port);
      return !err;
    });
    return !err;
  });
  if (err) return err;

  incoming.TCP().All([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
    if (!h.Valid()) return true;
    if (existing.FindForegroundTCP(port).second) {
      err = Errorf("foreground listener already exists for port %d", port);
    }
    return !err;
  });
  if (err) return err;

  incoming.TCP().All([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
    if (!h.Valid()) return true;
    auto [cur, ok] = existing.FindTCP(port);
    if (!ok) return true;
    const serveType want = serveTypeFromPortHandler(h), have = serveTypeFromPortHandler(cur);
    if (want != have) {
      err = Errorf("want to serve %q, but port %d is already serving %q", serveTypeName(want), port,
                   serveTypeName(have));
    }
    return !err;
  });
  if (err) return err;

  incoming.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
    const ipn::ServiceConfigView cur = existing.Services().Get(name);
    if (!svc.Valid() || !cur.Valid()) return true;
    svc.TCP().All([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
      const ipn::TCPPortHandlerView ch = cur.TCP().Get(port);
      if (!h.Valid() || !ch.Valid()) return true;
      const serveType want = serveTypeFromPortHandler(h), have = serveTypeFromPortHandler(ch);
      if (want != have) {
        err = Errorf("want to serve %q, but port %d is already serving %q for %s", serveTypeName(want), port,
                     serveTypeName(have), name.str());
      }
      return !err;
    });
    if (err) return false;
    if (svc.Tun() && hasHandlers(cur)) {
      err = Errorf("cannot turn on TUN mode with existing TCP or web handlers for %s", name.str());
    } else if (hasHandlers(svc) && cur.Tun()) {
      err = Errorf("cannot add TCP or web handlers as TUN mode is enabled for %s", name.str());
    }
    return !err;
  });
  return err;
}

// Whether target is "unix:" and a path naming the same file as socketPath.
// Any file that cannot be examined passes.
bool isSameSocket(std::string_view target, const struct stat& sock) {
  if (!target.starts_with("unix:")) return false;
  const std::string path(target.substr(5));
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == sock.st_dev && st.st_ino == sock.st_ino;
}

bool servesLocalAPISocket(const ipn::ServeConfigView& sc, const std::string& socketPath) {
  struct stat sock {};
  if (!sc.Valid() || socketPath.empty() || ::stat(socketPath.c_str(), &sock) != 0) return false;
  bool hit = false;
  sc.Webs([&](const ipn::HostPort&, const ipn::WebServerConfigView& w) {
    w.Handlers().All([&](const std::string&, const ipn::HTTPHandlerView& h) {
      hit = h.Valid() && isSameSocket(h.Proxy(), sock);
      return !hit;
    });
    return !hit;
  });
  if (hit) return true;
  sc.TCPs([&](uint16_t, const ipn::TCPPortHandlerView& h) {
    hit = isSameSocket(h.TCPForward(), sock);
    return !hit;
  });
  if (hit) return true;
  sc.Services().All([&](const corvcfg::ServiceName&, const ipn::ServiceConfigView& svc) {
    if (svc.Valid()) {
      svc.TCP().All([&](uint16_t, const ipn::TCPPortHandlerView& h) {
        hit = h.Valid() && isSameSocket(h.TCPForward(), sock);
        return !hit;
      });
    }
    return !hit;
  });
  return hit;
}

// The hex SHA-256 of the configuration's JSON ("null" for none).
Result<std::string> generateServeConfigETag(const ipn::ServeConfigView& sc) {
  Result<std::string> js = wire::Marshal(sc);
  if (!js.ok()) return Errorf("encoding config: %w", js.error());
  return sha256Hex(*js);
}

}  // namespace

serveManager::serveManager(Host host)
    : host_(std::move(host)), handshakeLogf_(logger::RateLimitedFnWithClock(host_.logf, kMinute, 3, 4, &Time::Now)) {}

void serveManager::SetListenerSettings(const ListenerSettings& s) {
  settings_ = s;
  limiter_ = connlimit::Limiter("serve", s.serve, host_.logf);
}

void serveManager::SetFunnelFlowHook(FunnelFlowHook f) {
  MutexLock l(mu_);
  funnelFlowHook_ = std::move(f);
}

ipn::ServeConfigView serveManager::Config() {
  MutexLock l(mu_);
  return config_;
}

Result<std::pair<ipn::ServeConfigView, std::string>> serveManager::ConfigETag() {
  ipn::ServeConfigView sc = Config();
  Result<std::string> etag = generateServeConfigETag(sc);
  if (!etag.ok()) return Errorf("generating ETag: %w", etag.error());
  return std::pair{std::move(sc), std::move(*etag)};
}

Error serveManager::Store(const ipn::ServeConfig* config, const std::string& etag, bool shieldsUp,
                          const netmap::NetworkMap* nm, const std::string& profileID) {
  ipn::ServeConfigView incoming;
  if (config != nullptr) {
    ipn::ServeConfig copy = wire::Clone(*config);
    copy.ETag.clear();
    incoming = ipn::ServeConfigView(std::move(copy));
  }
  if (incoming.IsFunnelOn() && shieldsUp) return Errorf("Unable to turn on Revira while shields-up is enabled");
  if (!nm) return Errorf("netMap is nil");
  if (!nm->SelfNode.Valid()) return Errorf("netMap SelfNode is nil");

  // The backend's lock keeps stores and reloads in order; the current
  // configuration cannot change until the write is done.
  const ipn::ServeConfigView current = Config();
  if (!etag.empty()) {
    Result<std::string> prev = generateServeConfigETag(current);
    if (!prev.ok()) return Errorf("generating ETag for previous config: %w", prev.error());
    if (*prev != etag) return ErrETagMismatch();
  }
  HV_RETURN_IF_ERROR(validateServeConfigUpdate(current, incoming));
  if (servesLocalAPISocket(incoming, host_.socketPath())) {
    return Errorf("serving to the corvaned socket is prohibited for security reasons");
  }

  std::optional<std::string> value;
  if (incoming.Valid()) {
    Result<std::string> js = wire::Marshal(incoming);
    if (!js.ok()) return Errorf("encoding serve config: %w", js.error());
    value = std::move(*js);
  }
  const std::string key = serveStateKey(profileID);
  ipn::StateStore& store = *host_.store;
  Error werr = value ? ipn::WriteState(store, key, *value) : store.WriteState(key, std::nullopt);
  if (werr) return Errorf("writing ServeConfig to StateStore: %w", werr);
  return Error();
}

void serveManager::Clear() {
  MutexLock l(mu_);
  lastConfJSON_.clear();
  config_ = ipn::ServeConfigView();
}

bool serveManager::Reload(bool usable, const std::string& profileID,
                          const std::function<bool(const std::string& id)>& live) {
  if (!usable || profileID.empty()) {
    Clear();
    return false;
  }
  const std::string key = serveStateKey(profileID);
  Result<std::string> stored = host_.store->ReadState(key);
  if (!stored.ok()) {
    Clear();
    return true;
  }
  {
    MutexLock l(mu_);
    if (*stored == lastConfJSON_) return false;
    lastConfJSON_ = *stored;
  }

  ipn::ServeConfig conf;
  if (Error err = wire::Unmarshal(*stored, &conf)) {
    host_.logf("invalid ServeConfig %q in StateStore: %v", key, err);
    MutexLock l(mu_);
    config_ = ipn::ServeConfigView();
    return true;
  }
  // Entries of sessions that are gone (say, before a restart) do not apply;
  // the stored text keeps them.
  if (conf.Foreground) std::erase_if(*conf.Foreground, [&live](const auto& e) { return !live(e.first); });
  MutexLock l(mu_);
  config_ = ipn::ServeConfigView(std::move(conf));
  return true;
}

}  // namespace halvern::ipnlocal
