// The serve configuration in the backend: reading it and its ETag, checking
// and storing a new one per profile, reloading the stored text.
#include <sys/stat.h>

#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/sprintf.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "qvd/system.h"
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

ipn::ServeConfigView LocalBackend::ServeConfig() {
  MutexLock l(mu_);
  return serveConfig_;
}

Result<std::pair<ipn::ServeConfigView, std::string>> LocalBackend::ServeConfigETag() {
  ipn::ServeConfigView sc = ServeConfig();
  Result<std::string> etag = generateServeConfigETag(sc);
  if (!etag.ok()) return Errorf("generating ETag: %w", etag.error());
  return std::pair{std::move(sc), std::move(*etag)};
}

Error LocalBackend::SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) {
  checkNotReentered("SetServeConfig");
  MutexLock l(mu_);
  return setServeConfigLocked(&config, etag);
}

Error LocalBackend::setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) {
  ipn::ServeConfigView incoming;
  if (config != nullptr) {
    ipn::ServeConfig copy = wire::Clone(*config);
    copy.ETag.clear();
    incoming = ipn::ServeConfigView(std::move(copy));
  }
  const ipn::PrefsView prefs = currentPrefsLocked();
  if (incoming.IsFunnelOn() && prefs.Valid() && prefs->ShieldsUp) {
    return Errorf("Unable to turn on Revira while shields-up is enabled");
  }
  const auto nm = currentNode()->NetMap();
  if (!nm) return Errorf("netMap is nil");
  if (!nm->SelfNode.Valid()) return Errorf("netMap SelfNode is nil");

  if (!etag.empty()) {
    Result<std::string> prev = generateServeConfigETag(serveConfig_);
    if (!prev.ok()) return Errorf("generating ETag for previous config: %w", prev.error());
    if (*prev != etag) return ErrETagMismatch();
  }
  HV_RETURN_IF_ERROR(validateServeConfigUpdate(serveConfig_, incoming));
  if (servesLocalAPISocket(incoming, sys_->SocketPath)) {
    return Errorf("serving to the corvaned socket is prohibited for security reasons");
  }

  std::optional<std::string> value;
  if (incoming.Valid()) {
    Result<std::string> js = wire::Marshal(incoming);
    if (!js.ok()) return Errorf("encoding serve config: %w", js.error());
    value = std::move(*js);
  }
  const std::string key = serveStateKey(pm_->CurrentProfile().Valid() ? pm_->CurrentProfile()->ID : "");
  Error werr = value ? ipn::WriteState(*store_, key, *value) : store_->WriteState(key, std::nullopt);
  if (werr) return Errorf("writing ServeConfig to StateStore: %w", werr);

  const ipn::ServeConfigView old = serveConfig_;
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

  // Watch sessions whose foreground configuration went away end with it.
  if (old.Valid() && notifyWatchers_) {
    old.Foreground().All([&](const std::string& id, const ipn::ServeConfigView&) HV_NO_THREAD_SAFETY_ANALYSIS {
      if (serveConfig_.Valid() && serveConfig_.Foreground().Has(id)) return;
      auto it = notifyWatchers_->find(id);
      if (it != notifyWatchers_->end() && it->second->cancel) it->second->cancel();
    });
  }
  return Error();
}

Error LocalBackend::DeleteForegroundSession(const std::string& sessionID) {
  MutexLock l(mu_);
  if (!serveConfig_.Valid() || !serveConfig_.Foreground().Has(sessionID)) return Error();
  ipn::ServeConfig next = *serveConfig_.AsStruct();
  next.Foreground->erase(sessionID);
  return setServeConfigLocked(&next, "");
}

void LocalBackend::reloadServeConfigLocked(const ipn::PrefsView& prefs) {
  const auto nm = currentNode()->NetMap();
  const std::string profileID = pm_ && pm_->CurrentProfile().Valid() ? pm_->CurrentProfile()->ID : "";
  if (!nm || !nm->SelfNode.Valid() || !prefs.Valid() || profileID.empty()) {
    lastServeConfJSON_.clear();
    serveConfig_ = ipn::ServeConfigView();
    return;
  }
  const std::string key = serveStateKey(profileID);
  Result<std::string> stored = store_->ReadState(key);
  if (!stored.ok()) {
    lastServeConfJSON_.clear();
    serveConfig_ = ipn::ServeConfigView();
    updateCertRefreshLoopLocked();
    return;
  }
  if (*stored == lastServeConfJSON_) return;
  lastServeConfJSON_ = *stored;

  ipn::ServeConfig conf;
  if (Error err = wire::Unmarshal(*stored, &conf)) {
    logf_("invalid ServeConfig %q in StateStore: %v", key, err);
    serveConfig_ = ipn::ServeConfigView();
    updateCertRefreshLoopLocked();
    return;
  }
  // Entries of sessions that are gone (say, before a restart) do not apply;
  // the stored text keeps them.
  if (conf.Foreground) {
    std::erase_if(*conf.Foreground,
                  [this](const auto& e) HV_NO_THREAD_SAFETY_ANALYSIS {
                    return !notifyWatchers_ || !notifyWatchers_->contains(e.first);
                  });
  }
  serveConfig_ = ipn::ServeConfigView(std::move(conf));
  updateCertRefreshLoopLocked();
}

}  // namespace halvern::ipnlocal
