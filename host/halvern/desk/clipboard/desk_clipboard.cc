/*
 * Serves clipboard reads and writes from any thread by running the Qt calls on the GUI thread
 * through OnMain. Changes by others reach token_ through Qt's signal, and our own writes go
 * through Write, which makes sure they count too. When OnMain gives up, reads come back empty and
 * writes return Busy.
 */
#include "host/halvern/desk/clipboard/desk_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <chrono>

#include "host/halvern/desk/clipboard/clipboard_image.h"

namespace velmora::desk {
namespace {

using halvern::Error;

constexpr halvern::Duration kMainWait = std::chrono::seconds(1);

// Never deleted, so the reference stays usable during shutdown.
const Error& Busy() {
  static const Error& e = *new Error(Error::New("clipboard busy"));
  return e;
}

const Error& InvalidImage() {
  static const Error& e = *new Error(Error::New("invalid image data"));
  return e;
}

QClipboard* Clipboard() { return QGuiApplication::clipboard(); }

QByteArray EncodePng(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

}  // namespace

DeskClipboard::DeskClipboard(RunOnMain run_on_main)
    : run_on_main_(std::move(run_on_main)), watcher_(std::make_unique<QObject>()) {
  // watcher_ is the connection's context: destroying it ends the connection, so the lambda cannot
  // outlive this object's token.
  QObject::connect(Clipboard(), &QClipboard::changed, watcher_.get(), [this](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) ++token_;
  });
}

DeskClipboard::~DeskClipboard() = default;

bool DeskClipboard::OnMain(const std::function<void()>& fn) {
  // Queueing from the GUI thread and waiting would block the very thread that has to run fn.
  if (QThread::currentThread() == watcher_->thread()) {
    fn();
    return true;
  }
  return run_on_main_(fn, kMainWait);
}

// From token 5, a write that Qt signals at once leaves 6 and nothing is added; a silent one is
// raised to 6 here.
void DeskClipboard::Write(const std::function<void()>& write) {
  const int64_t before = token_.load();
  write();
  // Qt reports a write of ours at once on some platforms and not at all on
  // others; either way the token moves exactly once before we return.
  if (token_.load() == before) ++token_;
}

std::vector<uint8_t> DeskClipboard::ReadImage() {
  QByteArray png;
  OnMain([&] {
    const QMimeData* data = Clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return;
    png = data->data(QStringLiteral("image/png"));
    if (png.isEmpty() && data->hasImage()) png = EncodePng(qvariant_cast<QImage>(data->imageData()));
  });
  return std::vector<uint8_t>(png.begin(), png.end());
}

std::string DeskClipboard::ReadText() {
  std::string text;
  OnMain([&] { text = Clipboard()->text(QClipboard::Clipboard).toStdString(); });
  return text;
}

Error DeskClipboard::SetImage(std::span<const uint8_t> png) {
  const QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  // Decoded on the calling thread, so a large image does not hold up the GUI thread.
  std::optional<CheckedImage> checked = DecodeClipboardImage(bytes);
  if (!checked) return InvalidImage();
  const bool ran = OnMain([&] {
    auto* data = new QMimeData;
    data->setImageData(checked->image);
    // A JPEG is offered only as an image, and ReadImage then encodes it to PNG.
    if (checked->is_png) data->setData(QStringLiteral("image/png"), bytes);
    // setMimeData takes ownership of data.
    Write([&] { Clipboard()->setMimeData(data, QClipboard::Clipboard); });
  });
  return ran ? Error() : Busy();
}

Error DeskClipboard::SetText(std::string_view text) {
  const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const bool ran = OnMain([&] { Write([&] { Clipboard()->setText(qtext, QClipboard::Clipboard); }); });
  return ran ? Error() : Busy();
}

}  // namespace velmora::desk
