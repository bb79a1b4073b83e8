// File: app/ui/account/account_test_util.h (tests only; header-only)
//
// The account screens' fixture: the service client, credential store and
// auth service against devnet-svc, a window root with English texts, a
// notice host and a page stack, all on a fake clock. `MailSvc` is a second
// devnet-svc that mails its codes to files, for the code flows.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/services/api_client.h"
#include "app/services/auth_service.h"
#include "app/services/credential_store.h"
#include "app/services/google_oauth.h"
#include "app/services/svc_test_util.h"
#include "app/state/app_prefs.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"
#include "host/runner/secret_store.h"
#include "host/testing/temp_dir.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace velmora::ui {

// Starts the service on first use and keeps it for the rest of the process. A failure returns
// nullptr and stores nothing, so a later call tries again; callers must check for null.
inline halvern::svc::SvcProgram* MailSvc() {
  static std::unique_ptr<halvern::svc::SvcProgram> svc;
  if (!svc) {
    std::string why;
    services::SvcEnv* env = services::SharedSvc(&why);
    if (env == nullptr) return nullptr;
    // The mail service gets its files beside those of the shared one: if that runs in base/svc,
    // this one uses base/svc-mail and base/mail.
    const std::string controlDir = std::filesystem::path(env->svc.dir).parent_path().string();
    std::filesystem::create_directories(controlDir + "/mail");
    auto started = halvern::svc::SvcProgram::Start(controlDir + "/svc-mail", controlDir,
                                                   {"--mail-dir", controlDir + "/mail"});
    if (!started.ok()) return nullptr;
    svc = std::make_unique<halvern::svc::SvcProgram>(std::move(*started));
  }
  return svc.get();
}

// Spins the event loop until done() or 30 s (a hang guard).
template <typename F>
bool Until(F done) {
  // Real time, not the fixture's fake clock, because the answers come from a real process and the
  // fake clock does not advance while waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested first, so one that already holds returns true without running any
  // events.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class AccountTest : public services::SvcTest {
 protected:
  void SetUp() override {
    services::SvcTest::SetUp();
    // A skip inside the base SetUp returns from that function only, so it has to be checked here
    // before the service's address is used.
    if (IsSkipped()) return;
    texts_ = l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
    Build("http://" + svc_->http);
  }

  // The services against `base`; no Google settings when `withGoogle` is false.
  void Build(const std::string& base, bool withGoogle = true) {
    // Order matters: the pages refer to auth_ and prefs_, and auth_ refers to the client and the
    // credential store. Users go before what they use, so nothing is left pointing at a replaced
    // object.
    root_.reset();
    auth_.reset();
    // Preferences start empty after each Build, while the credential store below is opened on the
    // same directories again.
    store_ = std::make_shared<util::MemoryPrefStore>();
    prefs_ = state::AppPrefs::load(store_);
    api_ = std::make_unique<services::ApiClient>(base, clock_, QList<QSslCertificate>{}, [](std::string_view) {});
    creds_ = std::make_unique<services::CredentialStore>(runner::NewFileSecretStore(tmp_ / "secrets"), tmp_ / "auth");
    // Left empty, this stands for an app without Google settings. The endpoints always point at
    // svc_, even when `base` is another service.
    std::optional<services::OAuthConfig> config;
    if (withGoogle) {
      config = services::OAuthConfig{.clientId = "velmora-devnet",
                                     .clientSecret = "unused-here",
                                     .authorizationEndpoint = "http://" + svc_->http + "/oauth/authorize",
                                     .tokenEndpoint = "http://" + svc_->http + "/oauth/token"};
    }
    oauth_ = std::make_unique<services::GoogleOAuth>(config, launcher_, clock_, [] {});
    // The token source reads idToken_ at each call, so a test can set it after Build and skip the
    // OAuth flow; left unset, the request goes through oauth_.
    auth_ = std::make_unique<services::AuthService>(
        *api_, *creds_, [] { return util::Pending<std::string>::Ready(""); },
        [this] { return idToken_ ? util::Pending<std::string>::Ready(*idToken_) : oauth_->idToken(); });
  }

  // A window root holding `page` on its page stack's root; `beforeShow`
  // sets up the root before it is shown.
  kit::PageStack* Mount(QWidget* page, const std::function<void(QWidget*)>& beforeShow = {}) {
    // Destroys the previous window with its pages, so pointers into it must not be used after
    // this.
    root_ = std::make_unique<QWidget>();
    root_->resize(400, 720);
    l10n::LocalizationScope::Install(root_.get(), texts_);
    kit::NoticeHost::Install(root_.get(), &clock_);
    auto* layout = new QVBoxLayout(root_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new kit::PageStack(page);
    layout->addWidget(stack_);
    // Runs when the stack is in place but nothing is shown yet, which lets a caller publish a
    // scope that widgets find on their first show.
    if (beforeShow) beforeShow(root_.get());
    root_->show();
    return stack_;
  }

  // A seeded account with a password.
  std::string Seed(const std::string& email, const std::string& password) {
    // The values are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    svc_->Admin("POST", "/admin/accounts", R"({"email":")" + email + R"(","password":")" + password + R"("})");
    return email;
  }

  // Joins the texts of all labels in the current notice. An empty result means that there is no
  // notice, or one without text.
  QString Notice() const {
    QFrame* notice = kit::NoticeHost::Of(root_.get())->current();
    if (notice == nullptr) return {};
    QString all;
    for (auto* label : notice->findChildren<QLabel*>()) all += label->text();
    return all;
  }

  template <typename T = QWidget>
  T* Find(const QWidget* in, const char* name) const {
    T* w = in->findChild<T*>(QString::fromLatin1(name));
    // Not an ASSERT, which cannot be used in a function that returns a value; the failure is
    // recorded and the caller still receives null.
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // The name belongs to the form field, and the line edit is looked up inside it. setText replaces
  // the whole content and does not emit textEdited as real typing would.
  void Type(const QWidget* in, const char* fieldName, const QString& text) {
    auto* field = Find(in, fieldName);
    if (field != nullptr) field->findChild<QLineEdit*>()->setText(text);
  }

  // Members are destroyed from the bottom up: the window goes first, then auth_ and what it uses,
  // and the directory last.
  hosttest::TempDir tmp_{"account-ui"};
  util::FakeUiClock clock_;
  services::CurlLauncher launcher_;
  std::shared_ptr<const l10n::AppLocalizations> texts_;
  std::shared_ptr<util::MemoryPrefStore> store_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<services::ApiClient> api_;
  std::unique_ptr<services::CredentialStore> creds_;
  std::unique_ptr<services::GoogleOAuth> oauth_;
  std::unique_ptr<services::AuthService> auth_;
  std::optional<std::string> idToken_;
  std::unique_ptr<QWidget> root_;
  // Owned by root_ through its layout, and valid until the next Mount or Build.
  kit::PageStack* stack_ = nullptr;
};

}  // namespace velmora::ui
