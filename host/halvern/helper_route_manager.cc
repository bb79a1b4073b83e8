#include "host/halvern/helper_route_manager.h"

#include <future>
#include <utility>

#include "host/halvern/bridge_api.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/halvern_plugin.h"

namespace velmora::core {
namespace {

std::string OrNil(const std::optional<std::string>& s) { return s ? *s : "nil"; }

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The number after the last "/", when it is a decimal one.
std::optional<int> PrefixLength(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string::npos || slash + 1 == prefix.size() || prefix.size() - slash > 4) return std::nullopt;
  const std::string digits = prefix.substr(slash + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(digits);
}

std::string BridgeTunName(EmbeddedQvCore& core) {
  BridgeApi* b = core.EnsureBridge();
  return b != nullptr ? b->TunName() : "";
}

RouteManagerDeps WithDefaults(RouteManagerDeps d) {
  if (!d.tun_name) d.tun_name = BridgeTunName;
  if (!d.corvnet_prefixes) d.corvnet_prefixes = [](EmbeddedQvCore& c) { return c.CorvnetPrefixes(); };
  if (!d.proxy_bypass) d.proxy_bypass = [](const std::vector<std::string>&) {};
  if (!d.log) d.log = [](const std::string&) {};
  return d;
}

}  // namespace

HelperRouteManager::HelperRouteManager(RouteManagerDeps deps)
    : deps_(WithDefaults(std::move(deps))), queue_("helper-routes", deps_.clock) {}

void HelperRouteManager::OnStatus(const std::string& status_doc, EmbeddedQvCore& core) {
  // Documents that are not status documents change nothing.
  if (status_doc.find("\"state\":\"") == std::string::npos) return;
  const std::string tun = deps_.tun_name(core);
  MaybeInstallRoutes(status_doc, tun, core);
  MaybeManageExitRoutes(status_doc, tun);
}

void HelperRouteManager::ForgetInstalledTun() {
  halvern::MutexLock l(mu_);
  last_installed_tun_.reset();
}

void HelperRouteManager::Drain() {
  std::promise<void> done;
  queue_.Async([&] { done.set_value(); });
  done.get_future().wait();
}

void HelperRouteManager::MaybeInstallRoutes(const std::string& doc, const std::string& tun, EmbeddedQvCore& core) {
  if (doc.find("\"state\":\"Running\"") == std::string::npos) {
    deps_.log("velmora: maybeInstallRoutes skip \u2014 not Running (first 80 chars): " + doc.substr(0, 80));
    return;
  }
  {
    halvern::MutexLock l(mu_);
    if (tun.empty() || last_installed_tun_ == tun) {
      deps_.log("velmora: maybeInstallRoutes skip \u2014 tunName='" + tun + "' lastInstalled='" +
                OrNil(last_installed_tun_) + "'");
      return;
    }
  }
  const std::vector<std::string> prefixes = deps_.corvnet_prefixes(core);
  if (prefixes.empty()) {
    deps_.log("velmora: maybeInstallRoutes skip \u2014 corvnetPrefixes empty");
    return;
  }
  {
    halvern::MutexLock l(mu_);
    last_installed_tun_ = tun;
  }
  int v4_len = 10, v6_len = 48;
  for (const std::string& p : prefixes) {
    if (std::optional<int> n = PrefixLength(p)) (p.find(':') != std::string::npos ? v6_len : v4_len) = *n;
  }
  Install(tun, ExtractJSONString(doc, "ipv4"), ExtractJSONString(doc, "ipv6"), v4_len, v6_len, prefixes);
}

void HelperRouteManager::Install(const std::string& tun, std::optional<std::string> ipv4,
                                 std::optional<std::string> ipv6, int v4_len, int v6_len,
                                 const std::vector<std::string>& prefixes) {
  queue_.Async([this, tun, ipv4, ipv6, v4_len, v6_len, prefixes] {
    SystemHelper& h = *deps_.helper;
    if (ipv4) {
      if (halvern::Error err = h.AssignAddress(tun, *ipv4, v4_len)) {
        deps_.log("velmora: assignAddress(v4) failed for " + tun + ": " + err.Message());
      }
    }
    if (ipv6) {
      if (halvern::Error err = h.AssignAddress(tun, *ipv6, v6_len)) {
        deps_.log("velmora: assignAddress(v6) failed for " + tun + ": " + err.Message());
      }
    }
    if (halvern::Error err = h.AddCorvnetRoutes(tun, prefixes)) {
      {
        halvern::MutexLock l(mu_);
        if (last_installed_tun_ == tun) last_installed_tun_.reset();
      }
      deps_.log("velmora: addCorvnetRoutes failed: " + err.Message());
    } else {
      deps_.log("velmora: installed corvnet routes on " + tun + ": " + Joined(prefixes));
    }
    // The desktop's proxy must not take mesh traffic, whatever the routes did.
    deps_.proxy_bypass(prefixes);
  });
}

void HelperRouteManager::MaybeManageExitRoutes(const std::string& doc, const std::string& tun) {
  const std::optional<std::string> exit = ExtractJSONString(doc, "exitNodeID");
  halvern::MutexLock l(mu_);
  if (exit == last_exit_node_ && exit_routes_on_ && *exit_routes_on_ == tun) return;
  deps_.log("velmora: maybeManageExitRoutes exitNodeID=" + (exit ? *exit : "(nil)") +
            " ifName=" + (tun.empty() ? "(empty)" : tun) + " (was exit=" +
            (last_exit_node_ ? *last_exit_node_ : "(nil)") + " tun=" +
            (exit_routes_on_ ? *exit_routes_on_ : "(nil)") + ")");
  if (exit && !tun.empty()) {
    last_exit_node_ = exit;
    const std::optional<std::string> previous = std::exchange(exit_routes_on_, tun);
    queue_.Async([this, previous, tun, exit = *exit] {
      SystemHelper& h = *deps_.helper;
      if (previous && *previous != tun) (void)h.RemoveExitNodeRoutes(*previous);
      if (halvern::Error err = h.AddExitNodeRoutes(tun)) {
        {
          halvern::MutexLock relock(mu_);
          if (exit_routes_on_ == tun) exit_routes_on_.reset();
        }
        deps_.log("velmora: addExitNodeRoutes failed: " + err.Message());
      } else {
        deps_.log("velmora: installed exit node routes on " + tun + " (exitNodeID=" + exit + ")");
      }
    });
    return;
  }
  if (exit_routes_on_ && !exit_routes_on_->empty()) {
    const std::string old = *std::exchange(exit_routes_on_, std::nullopt);
    queue_.Async([this, old] {
      if (halvern::Error err = deps_.helper->RemoveExitNodeRoutes(old)) {
        deps_.log("velmora: removeExitNodeRoutes failed: " + err.Message());
      } else {
        deps_.log("velmora: removed exit node routes from " + old);
      }
    });
  }
  last_exit_node_ = exit;
}

}  // namespace velmora::core
