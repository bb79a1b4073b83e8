#include "host/runner/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::runner {
namespace {

using channel::MethodCall;
using channel::Reply;
using channel::Value;

constexpr int kNotRegistered = 0;
constexpr int kEnabled = 1;

// A value of the Exec key: the program quoted when it holds a character the
// key reserves, escaped twice over (once for the quoted argument, once for
// the string value), and with each percent sign doubled.
QString ExecValue(const QString& program) {
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = false;
  for (QChar c : program) quote = quote || kReserved.contains(c);
  QString out;
  for (QChar c : program) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += (c == '\\') ? QStringLiteral("\\\\\\\\") : QStringLiteral("\\\\") + c;
    } else {
      out += c;
    }
  }
  return (quote ? "\"" + out + "\"" : out) + " " + kLaunchedAtLoginFlag;
}

QByteArray EntryText(const QString& program) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Version=1.0\n"
             "Name=Velmora\n"
             "Comment=Joins this device to your private mesh network\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(ExecValue(program))
      .toUtf8();
}

// 1 when the entry is there and not hidden; desktops skip a hidden one.
int Status(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return kNotRegistered;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.trimmed() == "Hidden=true") return kNotRegistered;
  }
  return kEnabled;
}

struct Failure {
  QString message;  // for the user
  QString details;  // with the path, for the log
};

std::optional<Failure> Register(const LaunchAtLoginOptions& o) {
  const QString dir = QFileInfo(o.entry_path).absolutePath();
  if (!QDir().mkpath(dir)) return Failure{"cannot create " + dir, "mkdir " + dir + ": failed"};
  QSaveFile f(o.entry_path);
  if (!f.open(QIODevice::WriteOnly) || f.write(EntryText(o.program)) < 0 || !f.commit()) {
    return Failure{f.errorString(), "write " + o.entry_path + ": " + f.errorString()};
  }
  return std::nullopt;
}

std::optional<Failure> Unregister(const LaunchAtLoginOptions& o) {
  QFile f(o.entry_path);
  if (!f.exists() || f.remove()) return std::nullopt;
  return Failure{f.errorString(), "remove " + o.entry_path + ": " + f.errorString()};
}

// Built in place: GCC 12 takes the move of a Value through
// MethodResult::Success for a read of uninitialised memory.
void Succeed(const Reply& reply, Value v) {
  channel::MethodResult r;
  r.kind = channel::MethodResult::Kind::kSuccess;
  r.value = std::move(v);
  reply.Answer(std::move(r));
}

void Handle(const LaunchAtLoginOptions& o, const MethodCall& call, Reply reply) {
  const std::string& m = call.method;
  if (m == "isEnabled") return Succeed(reply, Status(o.entry_path) == kEnabled);
  if (m == "status") return Succeed(reply, Status(o.entry_path));
  if (m == "wasLaunchedAtLogin") return Succeed(reply, o.launched_at_login);
  if (m != "setEnabled") return reply.NotImplemented();

  const Value* v = call.arguments.Find("enable");
  const bool* enable = v != nullptr ? v->As<bool>() : nullptr;
  if (enable == nullptr) return reply.Error("invalid_args", "expected {enable: Bool}");
  std::optional<Failure> failed = *enable ? Register(o) : Unregister(o);
  if (failed) {
    const std::string details = failed->details.toStdString();
    o.logf("LaunchAtLogin setEnabled(%s) failed: %s", *enable ? "true" : "false", details);
    return reply.Error("sm_app_service_failed", failed->message.toStdString(), details);
  }
  const int status = Status(o.entry_path);
  // An autostart entry needs no one's approval.
  Succeed(reply, channel::Map{{"ok", true}, {"status", status}, {"requiresApproval", false}});
}

}  // namespace

QString AutostartEntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/velmora.desktop";
}

void ServeLaunchAtLogin(channel::Registrar& registrar, LaunchAtLoginOptions options) {
  auto o = std::make_shared<const LaunchAtLoginOptions>(std::move(options));
  registrar.SetMethodHandler(kLaunchAtLoginChannel, [o](const MethodCall& call, Reply reply) {
    Handle(*o, call, std::move(reply));
  });
}

}  // namespace velmora::runner
