#include "host/runner/headless.h"

#include <time.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/desk/wiring/desk_wiring.h"
#include "host/halvern/dispatch.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/halvern_plugin.h"
#include "host/halvern/state_dir.h"
#include "host/runner/app_main.h"
#include "host/runner/frame_barcode.h"
#include "host/texture/texture_registry.h"
#include "host/texture/texture_widget.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::runner {
namespace {

using channel::MethodResult;
using channel::Value;
using nlohmann::json;

std::mutex g_out_mu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Value FromJson(const json& j) {
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    channel::List l;
    for (const json& e : j) l.push_back(FromJson(e));
    return Value(std::move(l));
  }
  if (j.is_object()) {
    channel::Map m;
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = FromJson(it.value());
    return Value(std::move(m));
  }
  return Value();
}

json ToJson(const Value& v) {
  if (const bool* b = v.As<bool>()) return *b;
  if (const int64_t* i = v.As<int64_t>()) return *i;
  if (const double* d = v.As<double>()) return *d;
  if (const std::string* s = v.As<std::string>()) return *s;
  if (const channel::Bytes* b = v.As<channel::Bytes>()) return json{{"bytes", b->size()}};
  if (const channel::List* l = v.As<channel::List>()) {
    json out = json::array();
    for (const Value& e : *l) out.push_back(ToJson(e));
    return out;
  }
  if (const channel::Map* m = v.As<channel::Map>()) {
    json out = json::object();
    for (const auto& entry : *m) out[entry.first] = ToJson(entry.second);
    return out;
  }
  return nullptr;
}

std::string ReplyLine(const MethodResult& r) {
  switch (r.kind) {
    case MethodResult::Kind::kSuccess:
      if (const std::string* text = r.value.As<std::string>()) return *text;
      return ToJson(r.value).dump();
    case MethodResult::Kind::kError: return json{{"error", r.code}, {"message", r.message}}.dump();
    case MethodResult::Kind::kNotImplemented: break;
  }
  return R"({"error":"notImplemented"})";
}

std::string ErrorLine(const std::string& message) { return json{{"error", "bad_command"}, {"message", message}}.dump(); }

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class HeadlessHost {
 public:
  HeadlessHost(std::shared_ptr<channel::MainQueue> main, std::shared_ptr<core::EmbeddedQvCore> core,
               std::shared_ptr<channel::Lanes> lanes, halvern::logger::Logf logf)
      : main_(std::move(main)), core_(std::move(core)), lanes_(std::move(lanes)), logf_(std::move(logf)),
        channels_(main_) {}

  // One command line, on the GUI thread; done runs once it is answered.
  void Run(const std::string& line, const std::function<void()>& done) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "up") {
      std::string url, key, name;
      in >> url >> key >> name;
      return Invoke(0, "up", Value(channel::Map{{"controlURL", url}, {"authKey", key}, {"hostname", name}}), done);
    }
    if (verb == "call") {
      int64_t token = 0;
      std::string method, rest;
      if (!(in >> token >> method)) return Answer(ErrorLine("usage: call TOKEN METHOD [JSON]"), done);
      std::getline(in, rest);
      json args = rest.find_first_not_of(" \t") == std::string::npos ? json(nullptr)
                                                                       : json::parse(rest, nullptr, false);
      if (args.is_discarded()) return Answer(ErrorLine("arguments are not JSON"), done);
      return Invoke(token, method, FromJson(args), done);
    }
    if (verb == "grab-window") {
      int64_t token = 0;
      std::string path;
      if (!(in >> token >> path)) return Answer(ErrorLine("usage: grab-window TOKEN PATH"), done);
      return Answer(Grab(token, path), done);
    }
    if (verb == "frames") {
      std::string on;
      in >> on;
      if (on != "on" && on != "off") return Answer(ErrorLine("usage: frames on|off"), done);
      frames_ = on == "on";
      return Answer(R"({"ok":true})", done);
    }
    Answer(ErrorLine("unknown command: " + verb), done);
  }

 private:
  struct Window {
    std::shared_ptr<texture::TextureRegistry> textures;
    std::shared_ptr<core::HalvernPlugin> plugin;
    std::unique_ptr<texture::TextureWidget> view;
  };

  static void Answer(const std::string& line, const std::function<void()>& done) {
    Print(line);
    done();
  }

  Window& Open(int64_t token) {
    auto it = windows_.find(token);
    if (it != windows_.end()) return it->second;
    Window& w = windows_[token];
    channel::Registrar& registrar = channels_.Open(token).registrar(core::kRegistrarName);
    w.textures = texture::TextureRegistry::New(main_);
    QObject::connect(w.textures.get(), &texture::TextureRegistry::frameAvailable, w.textures.get(),
                     [this, textures = w.textures.get()](int64_t id) { OnFrame(*textures, id); });
    w.plugin = core::HalvernPlugin::Register(registrar, {core_, main_, lanes_, nullptr, logf_, w.textures});
    w.plugin->set_engine_token(token);
    core::DispatchDeps deps{.core = core_, .lanes = lanes_};
    deps.accessibility = permission_;
    core::ServeMethodChannel(registrar, w.plugin, std::move(deps));
    return w;
  }

  void Invoke(int64_t token, const std::string& method, Value args, const std::function<void()>& done) {
    Open(token);
    channels_.Find(token)->InvokeMethod(core::kMethodChannel, {method, std::move(args)},
                                        [this, token, method, done](const MethodResult& r) {
                                          const std::string line = ReplyLine(r);
                                          if (method == "deskStreamConnect") Show(token, line);
                                          Answer(line, done);
                                        });
  }

  // A connect that answered a texture: the window shows it 1:1.
  void Show(int64_t token, const std::string& reply) {
    json doc = json::parse(reply, nullptr, false);
    if (!doc.is_object() || !doc.value("ok", false) || !doc.contains("textureId")) return;
    Window& w = windows_[token];
    w.view = std::make_unique<texture::TextureWidget>(w.textures, doc.value("textureId", int64_t{0}));
    w.view->setWindowTitle(QStringLiteral("Velmora desk %1").arg(token));
    w.view->resize(doc.value("width", 1280), doc.value("height", 720));
    w.view->show();
  }

  std::string Grab(int64_t token, const std::string& path) {
    auto it = windows_.find(token);
    if (it == windows_.end() || !it->second.view) return ErrorLine("no remote desktop shown for that token");
    if (!it->second.view->grab().save(QString::fromStdString(path), "PNG")) {
      return ErrorLine("cannot write " + path);
    }
    return json{{"ok", true}, {"path", path}}.dump();
  }

  void OnFrame(texture::TextureRegistry& textures, int64_t id) {
    if (!frames_) return;
    const int64_t now = MonotonicNs();
    std::shared_ptr<texture::TextureSource> source = textures.source(id);
    std::shared_ptr<const QImage> picture = source ? source->copyPixelBuffer() : nullptr;
    if (!picture || picture->depth() != 32) return;
    std::optional<uint32_t> index =
        ReadFrameBarcode(picture->constBits(), static_cast<int>(picture->bytesPerLine()), picture->width(),
                         picture->height());
    if (index) Print("frame " + std::to_string(*index) + " " + std::to_string(now));
  }

  const std::shared_ptr<channel::MainQueue> main_;
  const std::shared_ptr<core::EmbeddedQvCore> core_;
  const std::shared_ptr<channel::Lanes> lanes_;
  const halvern::logger::Logf logf_;
  const std::function<core::AccessibilityRequest()> permission_ = PostEventPermission();
  channel::ChannelHost channels_;
  std::map<int64_t, Window> windows_;
  bool frames_ = false;
};

std::string StateDirArgument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string_view(argv[i]) == "--state-dir") return argv[i + 1];
  }
  return "";
}

}  // namespace

int RunHeadless(int argc, char** argv) {
  // Without an X display the windows draw offscreen; grabs work the same.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  QApplication::setQuitOnLastWindowClosed(false);

  halvern::logger::Logf logf = halvern::logger::FromLines(halvern::logger::StdLog);
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(clock);
  if (!main) {
    std::fprintf(stderr, "velmora: no event queue for the GUI thread\n");
    return 1;
  }
  std::string state_dir = StateDirArgument(argc, argv);
  if (state_dir.empty()) state_dir = core::PrepareStateDir();
  auto desk = desk::DeskWiring::New({.main = main, .clock = clock, .logf = logf});
  auto core = core::EmbeddedQvCore::New(core::EmbeddedQvCore::DesktopOptions(main, desk, state_dir));
  auto lanes = std::make_shared<channel::Lanes>(main, clock);
  HeadlessHost host(main, core, lanes, logf);

  // Commands run one at a time: the next is read once the last is answered.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto answered = std::make_shared<std::promise<void>>();
      std::future<void> done = answered->get_future();
      main->Post([&host, line, answered] { host.Run(line, [answered] { answered->set_value(); }); });
      done.wait();
    }
    (void)core->Down();
    main->Post([] { QApplication::quit(); });
  });
  const int rc = QApplication::exec();
  reader.join();
  return rc;
}

}  // namespace velmora::runner
