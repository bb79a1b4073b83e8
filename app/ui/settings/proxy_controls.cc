#include "app/ui/settings/proxy_controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"

namespace velmora::settings {
namespace {

using bridge::ProxyStatus;
using bridge::ProxySystemProxyResult;
using halvern::Result;
using util::Pending;
using util::Unit;

std::optional<int> ParsePort(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok, 10);
  if (!ok || v < 1024 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

ProxyControls::ProxyControls(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), restarts_(this, [this] { return Restart(); }, [this] { Render(); }),
      enabledRow_(new ContentHolder), systemRow_(new ContentHolder) {
  setObjectName("proxyControls");
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(enabledRow_);
  column->addWidget(new kit::RowDivider);

  auto* portRow = new QWidget;
  auto* line = new QHBoxLayout(portRow);
  line->setContentsMargins(12, 10, 12, 10);
  line->setSpacing(12);
  line->addWidget(NewRowIcon(glyph::kNumbers, MutedColor()));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(kit::NewTextLabel(t.proxyPortLabel(), *text.bodyLarge, kit::kOnSurface));
  portSubtitle_ = kit::NewTextLabel(t.proxyRestartingSnack(), *text.bodySmall, kit::kOnSurfaceVariant);
  portSubtitle_->setObjectName("proxy.restarting");
  titles->addWidget(portSubtitle_);
  line->addLayout(titles, 1);
  port_ = new QLineEdit(QString::number(d_.prefs.proxyListenPort()));
  port_->setObjectName("proxy.port");
  port_->setFixedWidth(85);
  port_->setAlignment(Qt::AlignRight);
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  connect(port_, &QLineEdit::editingFinished, this, [this] { applyPortFromField(); });
  line->addWidget(port_);
  column->addWidget(portRow);
  column->addWidget(new kit::RowDivider);
  column->addWidget(systemRow_);
  error_label_ = NewErrorLine(QString());
  column->addWidget(error_label_);

  listener_ = d_.connection.AddListener([this] { Refresh(); });
  Render();
  Refresh();
}

ProxyControls::~ProxyControls() { d_.connection.RemoveListener(listener_); }

void ProxyControls::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  enabledRow_->Replace(NewSwitchRow({glyph::kLanguage, MutedColor(), t.proxyEnabledTitle(), t.proxyEnabledSubtitle(),
                                     d_.prefs.proxyEnabled(), true, "proxy.enabled",
                                     [this](bool on) { toggleEnabled(on); }}));
  systemRow_->Replace(NewSwitchRow({glyph::kPublic, MutedColor(), t.proxySystemProxyLabel(),
                                    t.proxySystemProxySubtitle(), d_.prefs.proxySystemProxyEnabled(), !systemBusy_,
                                    "proxy.systemProxy", [this](bool on) { toggleSystemProxy(on); }}));
  portSubtitle_->setVisible(restarts_.running());
  error_label_->setVisible(error_.has_value());
  error_label_->setText(error_.value_or(QString()));
}

void ProxyControls::Refresh() {
  if (!TunnelRunning(d_.connection)) {
    status_.reset();
    Render();
    return;
  }
  Pending<ProxyStatus>::Of(this, [this](QObject* ctx, auto done) { d_.halvern.proxyStatus(ctx, done); })
      .Then(this, [this](const Result<ProxyStatus>& s) {
        if (s.ok()) {
          status_ = *s;
          error_.reset();
        } else {
          error_ = Q(s.error().Message());
        }
        Render();
      });
}

Pending<Unit> ProxyControls::toggleEnabled(bool on) {
  return d_.prefs.setProxyEnabled(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
    Render();
    // Also while disconnected: a system proxy left on would point at a
    // closed port, and the next connect would start the proxy for it.
    Pending<Unit> cleared = Pending<Unit>::Ready(Unit());
    if (!on && d_.prefs.proxySystemProxyEnabled()) cleared = toggleSystemProxy(false, true);
    return cleared.Then(this, [this](const Result<Unit>&) {
      if (TunnelRunning(d_.connection)) restarts_.Request();
    });
  });
}

void ProxyControls::applyPortFromField() {
  const std::optional<int> port = ParsePort(port_->text());
  if (!port) {
    port_->setText(QString::number(d_.prefs.proxyListenPort()));
    return;
  }
  port_->setText(QString::number(*port));
  if (*port == d_.prefs.proxyListenPort()) return;
  (void)d_.prefs.setProxyListenPort(*port);
  // Only a proxy that runs (or is being restarted) follows the new port now.
  if (!TunnelRunning(d_.connection) || !(restarts_.running() || (status_ && status_->running))) return;
  portChanged_ = true;
  restarts_.Request();
}

Pending<Unit> ProxyControls::Restart() {
  const bool newPort = std::exchange(portChanged_, false);
  const bool wanted = d_.prefs.proxyEnabled();
  const bool wasRunning = status_ && status_->running;
  const std::string mode = d_.prefs.proxyMode().empty() ? "both" : d_.prefs.proxyMode();
  const std::string addr = d_.prefs.proxyEffectiveListenAddr();
  error_.reset();
  Pending<ProxyStatus> stopped =
      wanted && !wasRunning
          ? Pending<ProxyStatus>::Ready(ProxyStatus{})
          : Pending<ProxyStatus>::Of(this, [this](QObject* ctx, auto done) { d_.halvern.stopProxy(ctx, done); });
  return stopped
      .Then(this,
            [this, wanted, mode, addr](const Result<ProxyStatus>& s) -> Pending<ProxyStatus> {
              if (!wanted) return Pending<ProxyStatus>::Ready(s.ok() ? ProxyStatus{} : s);
              return Pending<ProxyStatus>::Of(
                  this, [this, mode, addr](QObject* ctx, auto done) { d_.halvern.startProxy(mode, addr, ctx, done); });
            })
      .Then(this,
            [this, wanted, newPort](const Result<ProxyStatus>& s) -> Pending<Unit> {
              if (!s.ok()) {
                error_ = Q(s.error().Message());
                return Pending<Unit>::Ready(Unit());
              }
              status_ = *s;
              if (!s->error.empty()) {
                kit::showInfoSnackBar(this, Q(s->error));
              } else if (newPort) {
                kit::showInfoSnackBar(this, d_.texts.proxyRestartedSnack());
              }
              if (wanted && s->running && d_.prefs.proxySystemProxyEnabled()) return toggleSystemProxy(true, true);
              return Pending<Unit>::Ready(Unit());
            });
}

Pending<Unit> ProxyControls::toggleSystemProxy(bool on, bool silent) {
  const std::string addr = status_ ? status_->addr : std::string();
  const bool proxyUp = status_ && status_->running && !addr.empty();
  if (on && !proxyUp) {
    if (!TunnelRunning(d_.connection)) {
      return d_.prefs.setProxySystemProxyEnabled(true).Then(this, [this](const Result<Unit>&) { Render(); });
    }
    if (!silent) kit::showInfoSnackBar(this, d_.texts.proxySystemProxyNeedProxyOn());
    Render();  // the switch back off
    return Pending<Unit>::Ready(Unit());
  }
  systemBusy_ = true;
  error_.reset();
  Render();
  return Pending<ProxySystemProxyResult>::Of(this,
                                             [this, on, addr](QObject* ctx, auto done) {
                                               d_.halvern.setSystemProxy(on, on ? addr : std::string(), ctx, done);
                                             })
      .Then(this,
            [this, on, silent](const Result<ProxySystemProxyResult>& r) -> Pending<Unit> {
              if (!r.ok()) {
                error_ = Q(r.error().Message());
                return Pending<Unit>::Ready(Unit());
              }
              const ProxySystemProxyResult result = *r;
              return d_.prefs.setProxySystemProxyEnabled(on ? result.applied : false)
                  .Then(this, [this, on, silent, result](const Result<Unit>&) {
                    if (silent) return;
                    const l10n::AppLocalizations& t = d_.texts;
                    if (!result.error.empty()) {
                      kit::showInfoSnackBar(this, Q(result.error));
                    } else if (!result.available) {
                      kit::showInfoSnackBar(this, t.proxySystemProxyUnavailable());
                    } else if (result.applied) {
                      kit::showInfoSnackBar(this, on ? t.proxySystemProxyAppliedSnack()
                                                     : t.proxySystemProxyClearedSnack());
                    }
                  });
            })
      .Then(this, [this](const Result<Unit>&) {
        systemBusy_ = false;
        Render();
      });
}

}  // namespace velmora::settings
