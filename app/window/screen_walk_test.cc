// The main window's screens as a user walks them, signed in on devnet-svc:
// every home page, the public access overlay, the account menu, the
// account page of an account and of a guest, the sign-in and
// create-account forms, the language sheet, a device's details and its
// share dialog, the new-message chooser and a conversation, the remote
// files window with a refused upload's notice, the splash of a start still
// signing in and the update dialogs (offer, download, failure, package
// manager), at 365x480 (the files window at its least, 600x480), 760x620 and
// 1000x680, light and dark, English and German, over a scripted engine,
// each kept as a screenshot, dialogs at the size they open with. A walk
// fails on a crash, on a label whose text is cut without an ellipsis (or
// runs past the window, or past a scroll area that cannot scroll
// sideways), on a button narrower than its text, on a label coloured like
// what is behind it (contrast under 3:1), on English text left in the
// German screens, on the guest page's two buttons of unlike heights and on
// a devices page that counts otherwise than the connect page.
#include "app/services/offline_services_test_util.h"
#include "app/services/svc_test_util.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/halvern/testing/scenarios.h"
#include "app/l10n/locale_support.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/state/controller_tunnel.h"
#include "app/state/messages_store.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/account/login_page.h"
#include "app/ui/account/user_page.h"
#include "app/ui/devices/device_share_dialog.h"
#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/peer_detail_page.h"
#include "app/ui/devices/peers_page.h"
#include "app/ui/files/remote_files_page.h"
#include "app/ui/kit/file_dialogs.h"
#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/messages/chat_page.h"
#include "app/ui/shell/auth_gate.h"
#include "app/ui/shell/home_page.h"
#include "app/ui/update/update_dialogs.h"
#include "app/services/update/update_controller.h"
#include "app/services/update/update_service.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "app/window/connect_page.h"
#include "app/window/devices_page.h"
#include "app/window/main_connection.h"
#include "app/window/messages_page.h"
#include "app/window/settings_page.h"
#include "app/window/window_test_util.h"
#include "host/testing/temp_dir.h"

namespace velmora::window {
namespace {

// Text a German screen may share with the English one: names, figures
// and words German writes as English does.
bool CouldBeEnglishProse(const QString& text) {
  static const QStringList kAlike = {"online", "offline", "Ping", "Port", "Version", "Website", "Feedback", "Routing"};
  int words = 0;
  for (const QString& w : text.split(' ', Qt::SkipEmptyParts)) {
    int letters = 0;
    for (QChar c : w) letters += c.isLetter();
    if (letters >= 3 && letters == w.size() && !kAlike.contains(w)) words++;
  }
  return words >= 2;
}

class WalkNoBrowser final : public services::UrlLauncher {
 public:
  util::Pending<bool> open(const QUrl&) override { return util::Pending<bool>::Ready(false); }
};

// A peer's home folder, and uploads the peer refuses.
// The peer's reason, shown as the engine gives it in every language.
constexpr const char* kRefusedUpload = "open remote: sftp: Permission denied";

// Texts every language shows as they are: the peer's and the download's own
// words, and the start-up splash's line, which is not translated.
constexpr const char* kFailedDownload = "download failed (500)";
const QStringList kSameInEveryLanguage = {kRefusedUpload, kFailedDownload, QStringLiteral("Signing you in\u2026")};

class WalkFilesBackend final : public files::RemoteFilesBackend {
 public:
  void sftpList(std::string, std::string, files::Then<bridge::SftpListResult> done) override {
    bridge::SftpListResult r;
    r.ok = true;
    r.path = "/home/ada";
    r.parent = "/home";
    for (const auto& [name, dir, size] : {std::tuple("Documents", true, 0), std::tuple("Pictures", true, 0),
                                          std::tuple("quarterly-report-final-version.pdf", false, 2'400'000),
                                          std::tuple("notes.txt", false, 1200)}) {
      bridge::SftpEntry e;
      e.name = name;
      e.dir = dir;
      e.size = size;
      e.mode = dir ? "drwxr-xr-x" : "-rw-r--r--";
      r.entries.push_back(e);
    }
    Later([done, r] { done(r); });
  }
  void sftpStat(std::string, std::string, std::chrono::milliseconds, files::Then<bridge::SftpStatResult> done) override {
    Later([done] { done({}); });
  }
  void sftpDownload(std::string, std::string, files::Progress, std::string, std::string,
                    files::Then<bridge::SftpTransferResult> done) override {
    Later([done] { done({}); });
  }
  void sftpUpload(std::string, std::string, files::Progress, std::string, std::string,
                  files::Then<bridge::SftpTransferResult> done) override {
    Later([done] { done({false, 0, "", kRefusedUpload, false}); });
  }
  void sftpCancel(std::string, files::Then<bool> done) override {
    Later([done] { done(true); });
  }
  void sftpDelete(std::string, bool, std::string, files::Then<files::ErrorText> done) override {
    Later([done] { done(std::nullopt); });
  }
  void sftpMkdir(std::string, std::string, files::Then<files::ErrorText> done) override {
    Later([done] { done(std::nullopt); });
  }
  void sftpRename(std::string, std::string, std::string, files::Then<files::ErrorText> done) override {
    Later([done] { done(std::nullopt); });
  }
  void addFileMessage(state::FileMessage) override {}

 private:
  static void Later(std::function<void()> fn) { QTimer::singleShot(0, qApp, std::move(fn)); }
};

class WalkNoDialogs final : public kit::FileDialogs {
 public:
  util::Pending<kit::ChosenPath> openFile(QWidget*) override { return util::Pending<kit::ChosenPath>::Ready({}); }
  util::Pending<kit::ChosenPath> saveFile(QWidget*, const QString&) override {
    return util::Pending<kit::ChosenPath>::Ready({});
  }
};

struct ScreenWalkTest : WindowFixture {
  hosttest::TempDir tmp{"screen-walk"};
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::ThemeController> theme = state::ThemeController::load(store);
  std::unique_ptr<state::LocaleController> locale = state::LocaleController::load(store);
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  std::unique_ptr<state::PersistedMessagesStore> messages = state::PersistedMessagesStore::load(store);
  util::FakeUiClock clock;
  WalkNoBrowser launcher;
  services::DesktopStartupService startup{store, [](const std::string&, channel::Value) {
                                            return util::Pending<channel::MethodResult>::Ready(
                                                channel::MethodResult::Success(channel::Value(false)));
                                          }};
  std::unique_ptr<state::ControllerTunnel> tunnel;
  halvern::svc::SvcProgram* svc = nullptr;
  std::unique_ptr<update::UpdateService> updates;
  std::unique_ptr<update::UpdateController> updating;
  std::vector<std::string> faults;
  // Per screen, size and brightness: the texts the English walk showed.
  std::map<std::string, std::set<QString>> english;

  // Signed in on devnet-svc as the account the screens show, so the pages
  // that ask the service get its answers, as a user's would.
  void SetUp() override {
    std::string why;
    services::SvcEnv* env = services::SharedSvc(&why);
    if (env == nullptr) GTEST_SKIP() << why;
    services::AppServices::Configure(
        {.baseUrl = "http://" + env->svc.http, .prefs = store, .credentials = services::FileCredentials(tmp.path())});
    ASSERT_EQ(env->svc.Admin("POST", "/admin/accounts", R"({"email":"ana@example.com","password":"walk-password"})")
                  .status,
              200);
    ASSERT_TRUE(services::WaitResult(services::AppServices::of(0).auth().login("ana@example.com", "walk-password")).ok());
    svc = &env->svc;
    // A release to offer, signed with a key of this run.
    std::filesystem::remove_all(svc->dir + "/releases");
    ASSERT_FALSE(halvern::nstest::Run({halvern::svc::kSvcProgramPath, "release-key", "--state-dir", svc->dir}));
    const std::string archive = svc->dir + "/upload-walk";
    std::ofstream(archive, std::ios::binary) << std::string(40000, 'a');
    ASSERT_FALSE(halvern::nstest::Run({halvern::svc::kSvcProgramPath, "publish-release", "--state-dir", svc->dir,
                                       "--version", "1.0.3", "--archive", archive, "--notes-en",
                                       "Faster start and smaller downloads.", "--notes-de",
                                       "Schnellerer Start und kleinere Downloads."}));
    updates = std::make_unique<update::UpdateService>(services::AppServices::of(0).api(), tmp.str() + "/update-cache");
    updating = std::make_unique<update::UpdateController>(*updates);
    tunnel = NewMainConnection(bridge::Halvern::instance(0), services::AppServices::of(0), *prefs, clock, *messages,
                               {});
  }
  ~ScreenWalkTest() override {
    if (svc != nullptr) svc->Admin("DELETE", "/admin/faults");
    updating.reset();
    updates.reset();
    tunnel.reset();
    services::AppServices::Release(0);
  }

  shell::HomePage* NewHome(const QString& language) {
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    services::AppServices& s = services::AppServices::of(0);
    state::TunnelController& controller = tunnel->controller();
    auto shared = [language] { return l10n::resolveLocalizations(l10n::ParseLocaleTag(language)); };
    const ConnectPageDeps connect{controller, *prefs, halvern, s, launcher};
    const DevicesPageDeps devices{controller, *prefs, halvern, s, windows, clock};
    const MessagesPageDeps chat{*tunnel, controller, halvern, *messages, s.api()};
    auto settings = [this, &halvern, &s, &controller](shell::HomePage& h) {
      return SettingsWindowDeps{WindowFeatures::Of(h, controller, halvern, *prefs, s.publicAccess()),
                                halvern, *prefs, *theme, *locale, startup, {}, &s.auth()};
    };
    shell::HomeDeps deps{*tunnel, *theme, *locale, *prefs, nullptr, clock,
                         [connect, shared](shell::HomePage& h) { return NewConnectPage(connect, h, shared()); },
                         [devices, shared](shell::HomePage& h) { return NewDevicesPage(devices, h, shared()); },
                         [chat](shell::HomePage&) { return NewMessagesPage(chat); },
                         [settings, shared](shell::HomePage& h) { return NewSettingsPage(settings(h), shared()); },
                         nullptr,
                         [settings, shared](shell::HomePage& h) {
                           return NewFeaturesPage(settings(h), shared(), [&h] { h.openPublicAccess(); });
                         },
                         [settings, shared](shell::HomePage& h, std::function<void()> onBack, bool connected,
                                            std::function<void()> onGoToConnect) {
                           return NewPublicAccessPage(settings(h), shared(), std::move(onBack), connected,
                                                      std::move(onGoToConnect));
                         }};
    deps.auth = &s.auth();
    return new shell::HomePage(std::move(deps));
  }

  // The last widget of that type (and name) shown in `root`: an open
  // sheet's rather than the one on its way out.
  template <typename T>
  static T* Shown(QWidget& root, const QString& name = {}) {
    T* shown = nullptr;
    for (T* w : root.findChildren<T*>(name)) {
      if (w->isVisibleTo(&root)) shown = w;
    }
    return shown;
  }

  // What the pages let go of with deleteLater (replaced cards) goes now, as
  // the event loop would have made it go: it still listens to the
  // preferences.
  static void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Shoots the window and looks at every label it shows.
  // `only`, when given, holds the labels to look at (an open menu or sheet
  // over the page).
  // A dialog, sized by its content, is compared with the English one of
  // any size.
  void Look(QWidget& root, const QString& screen, QSize size, kit::Brightness b, const QString& language,
            const QWidget* only = nullptr, bool sizedByContent = false) {
    const QImage image = kit::TakeShot(root, {"walk", screen, size.width(), size.height(), b, language});
    const std::string where = (screen + " " + QString::number(size.width()) + "x" + QString::number(size.height()) +
                               (b == kit::Brightness::kDark ? " dark " : " light ") + language)
                                  .toStdString();
    const std::string englishKey =
        sizedByContent ? screen.toStdString() + (b == kit::Brightness::kDark ? " dark" : " light")
                       : where.substr(0, where.rfind(' '));
    const QString iconFamily = kit::IconFont(12).family();
    for (QLabel* label : (only ? only : &root)->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(&root) || label->text().trimmed().isEmpty() || !label->pixmap().isNull()) continue;
      if (label->font().family() == iconFamily || label->textFormat() == Qt::RichText) continue;
      const QRect rect(label->mapTo(&root, QPoint(0, 0)), label->size());
      if (!root.rect().intersects(rect)) continue;  // scrolled away
      const QString text = label->text();
      const std::string what = where + ": \"" + text.left(60).toStdString() + "\" (" +
                               label->objectName().toStdString() + ")";
      const QRect room = label->contentsRect();
      const bool cut = label->wordWrap() ? label->heightForWidth(room.width()) > room.height() + 1
                                          : label->sizeHint().width() > label->width() + 1;
      const QScrollArea* scroll = kit::FindScope<QScrollArea>(label);
      if (cut && !kit::IsElided(*label)) faults.push_back("cut without an ellipsis: " + what);
      if (scroll == nullptr && (rect.right() >= root.width() + 1 || rect.left() < 0)) {
        faults.push_back("past the window's edge: " + what);
      }
      // A scroll area that cannot scroll sideways hides what is wider.
      if (scroll != nullptr && scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) {
        const QWidget* port = scroll->viewport();
        const QRect seenPort(port->mapTo(&root, QPoint(0, 0)), port->size());
        if (rect.intersects(seenPort) && rect.right() > seenPort.right() + 1) {
          faults.push_back("past its scroll area's edge: " + what);
        }
      }
      const QRect seen = rect.intersected(image.rect());
      // A label on a fill of its own (an avatar's gradient) is judged there.
      const bool ownFill = label->styleSheet().contains("background");
      if (!ownFill && seen.width() > 2 && seen.height() > 2) {
        const QColor ink = label->palette().color(label->foregroundRole());
        const QColor behind = QColor::fromRgba(kit::DominantColor(image, seen));
        if (kit::ContrastRatio(ink, behind) < 3.0) {
          faults.push_back("contrast " + std::to_string(kit::ContrastRatio(ink, behind)).substr(0, 4) + ": " + what);
        }
      }
      if (language == "en") {
        english[englishKey].insert(text);
      } else if (english[englishKey].contains(text) && CouldBeEnglishProse(text) && !kSameInEveryLanguage.contains(text)) {
        faults.push_back("English in German: " + what);
      }
    }
    // A page is as wide as the window: one that scrolls sideways hides its
    // right edge.
    for (QScrollArea* scroll : (only ? only : &root)->findChildren<QScrollArea*>()) {
      if (scroll->isVisibleTo(&root) && scroll->horizontalScrollBar()->isVisibleTo(&root)) {
        faults.push_back("scrolls sideways: " + where + " (" + scroll->objectName().toStdString() + ")");
      }
    }
    // A button's text is never elided: one narrower than its text cuts it.
    for (QPushButton* button : (only ? only : &root)->findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(&root) || button->text().trimmed().isEmpty()) continue;
      if (!root.rect().intersects(QRect(button->mapTo(&root, QPoint(0, 0)), button->size()))) continue;
      if (button->sizeHint().width() > button->width() + 1) {
        faults.push_back("button cut: " + where + ": \"" + button->text().left(60).toStdString() + "\" (" +
                         button->objectName().toStdString() + ")");
      }
    }
  }

  // A dialog at the size it opens with (its own, or what its content asks),
  // judged alone.
  void LookDialog(QDialog& dialog, const QString& screen, kit::Brightness b, const QString& language) {
    if (!dialog.testAttribute(Qt::WA_Resized)) dialog.adjustSize();
    Look(dialog, screen, dialog.size(), b, language, nullptr, true);
  }

  // A device's details and its share dialog, whose rows show the three
  // states the dialog names and one it shows as the service sent it, over
  // the devices pages' fakes.
  void WalkDevice(QSize size, kit::Brightness b, const QString& language) {
    const kit::ShotSetup texts(b, language);
    devices::FakeConnection connection;
    devices::FakeService service;
    devices::FakeWindows windows;
    devices::FakeRemoteDesktop remote;
    state::PingStateStore pings([](const std::string&, std::chrono::milliseconds) {
      return util::Pending<state::PingResult>::Ready(state::PingResult{true, 12.3, "100.64.0.31:41641", ""});
    });
    const util::Logger log(true, [](std::string_view) {});
    const devices::DevicesContext c{connection, service,       windows, *prefs, pings, clock, texts.texts(),
                                    [] { return devices::At(devices::kNowSeconds); }, log, remote};
    bridge::PeerInfo p = devices::Node("31", "build-box", true, "100.64.0.31");
    p.os = "linux";
    p.ipv6 = "fd7a:115c:a1e0::31";
    p.fqdn = "build-box.corv.example";
    p.exitNodeOption = true;
    p.rxBytes = 123456789;
    p.txBytes = 98765;
    QWidget root;
    texts.Install(&root);
    kit::NoticeHost::Install(&root, &clock);
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    // Narrow windows push it over the list; wider ones show it beside.
    const bool embedded = size.width() >= devices::PeersPage::kMediumFrom;
    column->addWidget(new devices::PeerDetailPage(c, std::make_shared<const bridge::PeerInfo>(p), "", embedded));
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.resize(size);
    root.show();
    Settle();
    Look(root, "device-detail", size, b, language);

    const auto share = [](int64_t id, const char* email, const char* status) {
      services::NodeShare s;
      s.id = id;
      s.nodeId = "31";
      s.recipientEmail = email;
      s.status = status;
      return s;
    };
    service.shares = {share(1, "ana@example.test", "active"), share(2, "bo@example.test", "pending"),
                      share(3, "cy@example.test", "revoking"), share(4, "di@example.test", "accepted")};
    devices::DeviceShareDialog dialog(c, p);
    texts.Install(&dialog);
    Settle();
    LookDialog(dialog, "share-dialog", b, language);
  }

  // The new-message chooser, then the conversation it opens.
  void WalkNewMessage(kit::PageStack& stack, QSize size, kit::Brightness b, const QString& language) {
    auto* chat = Shown<messages::CorvdropPage>(stack);
    ASSERT_NE(chat, nullptr);
    chat->startNewConversation();
    // It asks the service for the devices shared with the account first.
    (void)PumpUntil([&] { return stack.findChild<QDialog*>("chat-new-message") != nullptr; }, std::chrono::seconds(10));
    Settle();
    auto* chooser = stack.findChild<QDialog*>("chat-new-message");
    ASSERT_NE(chooser, nullptr) << "no online peer to choose";
    LookDialog(*chooser, "new-message", b, language);
    QPushButton* birch = chooser->findChild<QPushButton*>("chooser-21");
    ASSERT_NE(birch, nullptr);
    birch->click();
    Settle();
    Look(stack, "conversation", size, b, language);
    // Narrow windows pushed the conversation over the list.
    if (Shown<QWidget>(stack, "chat-left-pane") == nullptr) {
      (void)stack.Pop();
      Settle();
    }
  }

  // The account page of a guest, and the sign-in form in both modes.
  void WalkSignedOutForms(kit::PageStack& stack, shell::HomePage& home, const kit::ShotSetup& texts, QSize size,
                          kit::Brightness b, const QString& language) {
    services::AppServices& s = services::AppServices::of(0);
    ui::AuthScope::Publish(&home, {.user = services::AuthUser{9, "", true, ""}, .signedIn = true, .isGuest = true});
    (void)stack.Push(new ui::UserPage(texts.texts(), &home));
    Settle();
    Look(stack, "account-page-guest", size, b, language);
    auto* signIn = Shown<QPushButton>(stack, "userPage.signIn");
    auto* create = Shown<QPushButton>(stack, "userPage.register");
    ASSERT_TRUE(signIn != nullptr && create != nullptr);
    if (signIn->height() != create->height()) {
      faults.push_back("guest buttons of unlike heights: " + std::to_string(signIn->height()) + " and " +
                       std::to_string(create->height()) + " at " + std::to_string(size.width()) + " " +
                       language.toStdString());
    }
    (void)stack.Pop();
    for (const bool registering : {false, true}) {
      (void)stack.Push(new ui::LoginPage({s.auth(), *prefs, clock, texts.texts(), [] {}, registering}));
      Settle();
      Look(stack, registering ? "create-account" : "sign-in", size, b, language);
      (void)stack.Pop();
    }
    ui::AuthScope::Publish(&home, {.user = services::AuthUser{7, "ana@example.test", false, ""}, .signedIn = true});
    Settle();
  }

  // The splash of a start that is still signing in.
  void WalkSplash(QSize size, kit::Brightness b, const QString& language) {
    const kit::ShotSetup texts(b, language);
    QWidget root;
    texts.Install(&root);
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(shell::NewBootstrapSplash());
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.resize(size);
    root.show();
    Settle();
    Look(root, "signing-in", size, b, language);
  }

  // The update dialogs over the window: the offer, the download under way,
  // its failed form, and the answer for a copy the package manager updates.
  void WalkUpdateDialogs(QWidget& window, kit::Brightness b, const QString& language) {
    updating->reset();
    ASSERT_TRUE(util::WaitFor(updating->checkForUpdate()).value_or(false));
    auto offered = update::NewVersionDialog::Ask(&window, *updating, *prefs, true);
    Settle();
    update::NewVersionDialog* offer = window.findChild<update::NewVersionDialog*>();
    ASSERT_NE(offer, nullptr);
    LookDialog(*offer, "update-offer", b, language);
    offer->laterButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return offered.done(); }));
    FlushDeletes();

    std::filesystem::remove_all(tmp.str() + "/update-cache");
    svc->Admin("POST", "/admin/faults", R"({"path":"/releases/*","fault":"delay","delay_ms":300})");
    auto downloading = update::ProgressDialog::Run(&window, *updating);
    Settle();
    update::ProgressDialog* progress = window.findChild<update::ProgressDialog*>();
    ASSERT_NE(progress, nullptr);
    LookDialog(*progress, "update-progress", b, language);
    ASSERT_TRUE(PumpUntil([&] { return downloading.done(); }));
    FlushDeletes();
    svc->Admin("DELETE", "/admin/faults");

    updating->reset();
    std::filesystem::remove_all(tmp.str() + "/update-cache");
    svc->Admin("POST", "/admin/faults", R"({"path":"/releases/*","fault":"plain-500"})");
    downloading = update::ProgressDialog::Run(&window, *updating);
    ASSERT_TRUE(PumpUntil([&] { return updating->phase() == update::UpdatePhase::failed; }));
    Settle();
    progress = window.findChild<update::ProgressDialog*>();
    ASSERT_NE(progress, nullptr);
    LookDialog(*progress, "update-failed", b, language);
    progress->laterButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return downloading.done(); }));
    FlushDeletes();
    svc->Admin("DELETE", "/admin/faults");

    auto answered = update::PackageManagerDialog::Show(&window);
    Settle();
    update::PackageManagerDialog* packaged = window.findChild<update::PackageManagerDialog*>();
    ASSERT_NE(packaged, nullptr);
    LookDialog(*packaged, "update-package-manager", b, language);
    packaged->okButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return answered.done(); }));
    FlushDeletes();
  }

  // The remote files window of a peer after an upload it refused.
  void WalkFilesWindow(QSize size, kit::Brightness b, const QString& language) {
    const kit::ShotSetup texts(b, language);
    WalkFilesBackend backend;
    WalkNoDialogs dialogs;
    bridge::PeerInfo peer;
    peer.id = "21";
    peer.hostname = "birch";
    peer.fqdn = "birch.corv.example";
    peer.os = "linux";
    QWidget root;
    texts.Install(&root);
    kit::NoticeHost::Install(&root, &clock);
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    auto* page = new files::RemoteFilesPage({peer, backend, *prefs, dialogs, clock, {}, {}}, &root);
    column->addWidget(page);
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.resize(std::max(size.width(), 600), size.height());
    root.show();
    clock.Advance(std::chrono::milliseconds(1));  // the page starts after its first frame
    Settle();
    ASSERT_EQ(page->currentPath(), "/home/ada");
    Look(root, "files", root.size(), b, language);
    page->uploadFiles({"/tmp/holiday-photos-2026.zip"}, page->currentPath());
    Settle();
    Look(root, "files-upload-refused", root.size(), b, language);
  }

};

TEST_F(ScreenWalkTest, EveryScreenAtEverySizeThemeAndLanguage) {
  bridge::testing::RunningNode(fake);
  const std::map<std::string, std::string> quiet = {
      {"meshFSStatus", R"({"running":true,"writable":false})"}, {"meshExecStatus", R"({"running":true})"},
      {"proxyStatus", R"({"running":false})"},                   {"deskStreamStatus", "{}"},
      {"corvdropIncoming", "[]"},                                {"meshMsgDrain", "[]"},
      {"activeForwards", R"({"byTarget":{},"withToken":[]})"}};
  for (const auto& [method, reply] : quiet) {
    fake.On(method,
            [text = reply](const bridge::testing::LoggedCall&) { return bridge::testing::FakeReply::Text(text); });
  }
  fake.Emit(0, R"({"state":"Running","ipv4":"100.64.0.1","eventSeq":12})");
  ASSERT_TRUE(PumpUntil([&] {
    return tunnel->controller().status().state == bridge::TunnelState::running && !tunnel->controller().peers().empty();
  }));
  const QSize sizes[] = {{365, 480}, {760, 620}, {1000, 680}};
  const char* const pages[] = {"connect", "devices", "messages", "features", "settings"};
  for (const QSize size : sizes) {
    for (const kit::Brightness b : {kit::Brightness::kLight, kit::Brightness::kDark}) {
      for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(std::to_string(size.width()) + " " + language);
        FlushDeletes();
        const kit::ShotSetup texts(b, language);
        shell::HomePage* home = NewHome(language);
        kit::PageStack stack(home);
        texts.Install(&stack);
        kit::NoticeHost::Install(&stack, &clock);
        ui::AuthScope::Publish(home, {.user = services::AuthUser{7, "ana@example.test", false, ""}, .signedIn = true});
        stack.resize(size);
        stack.show();
        Settle();
        for (int i = 0; i < 5; i++) {
          if (home->wideLayout()) {
            home->selectFromSidebar(i);
          } else {
            home->selectFromBar(i);
          }
          Settle();
          Look(stack, pages[i], size, b, language);
          if (i == 1) {
            // The header counts this device and the others online as the
            // connect page's devices tile does.
            const state::TunnelController& c = tunnel->controller();
            const int online = c.onlinePeerCount() + 1;
            const QString want =
                texts.texts().peersOnlineCount(online, static_cast<int>(c.peers().size()) + 1 - online);
            auto* counts = Shown<QLabel>(stack, "peersPage.subtitle");
            ASSERT_NE(counts, nullptr);
            // The service answers over the loopback, in its own time.
            (void)PumpUntil([&] { return counts->text() == want; }, std::chrono::seconds(10));
            EXPECT_EQ(counts->text(), want);
            WalkDevice(size, b, language);
          }
          if (i == 2) WalkNewMessage(stack, size, b, language);
        }
        home->openPublicAccess();
        Settle();
        Look(stack, "public-access", size, b, language);
        home->closeOverlay();
        home->goToConnect();
        Settle();

        auto* account = Shown<ui::AccountMenuButton>(stack);
        ASSERT_NE(account, nullptr);
        account->click();
        Settle();
        Look(stack, "account-menu", size, b, language,
             account->popover() ? account->popover() : stack.findChild<QWidget*>("accountMenu.sheet"));
        QPushButton* entry = Shown<QPushButton>(stack, "accountMenu.accountPage");
        ASSERT_NE(entry, nullptr);
        entry->click();
        Settle();
        Look(stack, "account-page", size, b, language);
        (void)stack.Pop();
        Settle();
        WalkSignedOutForms(stack, *home, texts, size, b, language);

        home->openSettings();
        Settle();
        QPushButton* language_tile = Shown<QPushButton>(stack, "settings.language");
        ASSERT_NE(language_tile, nullptr);
        language_tile->click();
        Settle();
        Look(stack, "language-sheet", size, b, language, stack.findChild<QWidget*>("languageSheet"));
        if (QWidget* sheet = stack.findChild<QWidget*>("languageSheet")) kit::BottomSheet::Close(sheet);
        Settle();
        WalkFilesWindow(size, b, language);
        WalkSplash(size, b, language);
        WalkUpdateDialogs(stack, b, language);
      }
    }
  }
  // A live switch of theme, made while the page is shown (as from the
  // preferences' theme buttons), repaints what was built in the other one.
  for (const kit::Brightness to : {kit::Brightness::kDark, kit::Brightness::kLight}) {
    const kit::Brightness from = to == kit::Brightness::kDark ? kit::Brightness::kLight : kit::Brightness::kDark;
    for (const int page : {3, 4}) {
      FlushDeletes();
      const kit::ShotSetup texts(from, "en");
      shell::HomePage* home = NewHome("en");
      kit::PageStack stack(home);
      texts.Install(&stack);
      (void)util::WaitFor(prefs->setShareLocalNetworkRoutes({"192.168.7.0/24"}));
      stack.resize(760, 620);
      stack.show();
      home->selectFromSidebar(page);
      Settle();
      kit::ApplyAppTheme(*qApp, to);
      Settle();
      Look(stack, QString("switched-") + pages[page], {760, 620}, to, "en");
    }
  }
  std::string all;
  for (const std::string& f : faults) all += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << all;
}

}  // namespace
}  // namespace velmora::window
