// File: app/ui/settings/public_access_page.h
//
// `PublicAccessPage` ("Public Access"): the account's public tunnels, each
// with its URL, state and switch, and the form that publishes a local port
// under a domain prefix. Everything goes through `PublicTunnels` (the
// window's public access service, `ServiceTunnels`); the page shows its
// list and loading flag, rebuilds on each of its notifications and reads
// the list once when it opens. One add, toggle or stop runs at a time.
// GUI thread only.
#pragma once

#include <QLineEdit>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/services/public_access_service.h"
#include "app/services/public_tunnel.h"
#include "app/ui/settings/setting_rows.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::settings {

class PublicTunnels : public util::ChangeNotifier {
 public:
  virtual const std::vector<services::PublicTunnel>& tunnels() const = 0;
  virtual bool loading() const = 0;
  virtual bool canCreateTunnel() const = 0;
  virtual util::Pending<util::Unit> refresh() = 0;
  // Failures: services::PublicAccessException or the service API's error.
  virtual util::Pending<services::PublicTunnel> createTunnel(int localPort, const std::string& subdomain) = 0;
  virtual util::Pending<util::Unit> toggleEnabled(const services::PublicTunnel& tunnel, bool enabled) = 0;
  virtual util::Pending<util::Unit> deleteTunnel(const services::PublicTunnel& tunnel) = 0;
};

// PublicTunnels over the window's service; notifies when it does.
class ServiceTunnels final : public PublicTunnels {
 public:
  explicit ServiceTunnels(services::PublicAccessService& service);
  ~ServiceTunnels() override;

  const std::vector<services::PublicTunnel>& tunnels() const override { return s_.tunnels(); }
  bool loading() const override { return s_.loading(); }
  bool canCreateTunnel() const override { return s_.canCreateTunnel(); }
  util::Pending<util::Unit> refresh() override { return s_.refresh(); }
  util::Pending<services::PublicTunnel> createTunnel(int localPort, const std::string& subdomain) override {
    return s_.createTunnel(localPort, subdomain);
  }
  util::Pending<util::Unit> toggleEnabled(const services::PublicTunnel& t, bool enabled) override {
    return s_.toggleEnabled(t, enabled);
  }
  util::Pending<util::Unit> deleteTunnel(const services::PublicTunnel& t) override { return s_.deleteTunnel(t); }

 private:
  services::PublicAccessService& s_;
  util::ChangeNotifier::ListenerId listener_;
};

struct PublicAccessPageDeps {
  PublicTunnels& tunnels;
  const l10n::AppLocalizations& texts;
  // The default browser; false when it refused.
  std::function<bool(const QUrl&)> openUrl;
};

class PublicAccessPage final : public QWidget {
  Q_OBJECT

 public:
  // onBack none: a pushed page, closed by its own back button (the page
  // stack's pop).
  PublicAccessPage(PublicAccessPageDeps deps, std::function<void()> onBack, bool connected,
                   std::function<void()> onGoToConnect, QWidget* parent = nullptr);
  ~PublicAccessPage() override;

  bool busy() const { return busy_; }
  QLineEdit* subdomainField() const { return subdomain_; }
  QLineEdit* portField() const { return port_; }
  util::Pending<util::Unit> add();
  util::Pending<util::Unit> toggle(const services::PublicTunnel& tunnel, bool enabled);
  util::Pending<util::Unit> stop(const services::PublicTunnel& tunnel);

 private:
  void Render();
  QWidget* TunnelCard(const services::PublicTunnel& tunnel);
  void ShowFailure(const halvern::Error& error);

  PublicAccessPageDeps d_;
  const std::function<void()> onBack_;
  const bool connected_;
  const std::function<void()> onGoToConnect_;
  bool busy_ = false;
  util::ChangeNotifier::ListenerId listener_;
  ContentHolder* list_;
  QLineEdit* subdomain_;
  QLineEdit* port_;
  QWidget* limit_;
  QPushButton* create_;
  QWidget* spinner_;
};

}  // namespace velmora::settings
