/*
 * Downloads a remote file into a fresh temporary folder and then feeds it to a sink the receiver
 * provides, one chunk per turn of the event loop. A shared Export travels through the callbacks
 * and keeps folder, file and sink alive until the last one lets go. Cancellation is polled between
 * steps, and whichever step ends the export answers through the same once-only call.
 */
#include "app/ui/files/remote_file_drag_export.h"

#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace velmora::files {
namespace {

using util::Completer;

constexpr size_t kChunk = 64 * 1024;

void CloseSink(ByteSink* sink) {
  if (sink != nullptr) (void)sink->close();
}

// A failure before streaming has no sink yet, so one of size 0 is requested just to carry the
// error. If that fails too, the receiver is not told and the error reaches the caller alone.
void AbortSink(std::unique_ptr<ByteSink> sink, const SinkProvider& sinks, const std::string& error) {
  if (!sink) {
    halvern::Result<std::unique_ptr<ByteSink>> made = sinks(0);
    if (!made.ok() || !*made) return;
    sink = *std::move(made);
  }
  (void)sink->addError(error);
  CloseSink(sink.get());
}

// One export from its download on: owns the temporary folder, the open
// file and the sink, and answers once.
struct Export {
  DownloadTo download;
  Cancelled cancelled;
  SinkProvider sinks;
  Completer<RemoteFileDragExportResult> done;
  std::string folder;
  std::FILE* file = nullptr;
  std::unique_ptr<ByteSink> sink;
  int64_t bytes = 0;
  bool answered = false;

  ~Export() { Cleanup(); }

  // Runs from both Answer and the destructor, so it resets what it releases and a second call does
  // nothing. The file is closed before its folder is removed.
  void Cleanup() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    folder.clear();
  }
  // Cleans up before answering, so the folder has been dealt with by the time the caller hears the
  // result.
  void Answer(RemoteFileDragExportResult r) {
    if (answered) return;
    answered = true;
    Cleanup();
    done(std::move(r));
  }
  // A failure of a step: cancelled wins; else the receiver hears of it.
  void Fail(const std::string& error) {
    if (cancelled()) {
      CloseSink(sink.get());
      return Answer({false, true, bytes, ""});
    }
    AbortSink(std::move(sink), sinks, error);
    Answer({false, false, bytes, error});
  }
};

void Stream(const std::shared_ptr<Export>& e) {
  if (e->cancelled()) {
    CloseSink(e->sink.get());
    return e->Answer({false, true, e->bytes, ""});
  }
  char buffer[kChunk];
  const size_t n = std::fread(buffer, 1, sizeof buffer, e->file);
  if (n == 0) {
    // A read of 0 bytes means either the end or an error, and ferror tells them apart. A file of
    // 150000 bytes takes reads of 65536, 65536 and 18928, then a fourth that returns 0 and closes
    // the sink.
    if (std::ferror(e->file)) return e->Fail("reading the downloaded file failed");
    if (halvern::Error err = e->sink->close()) return e->Fail(err.Message());
    return e->Answer({true, false, e->bytes, ""});
  }
  if (halvern::Error err = e->sink->add(buffer, n)) return e->Fail(err.Message());
  e->bytes += static_cast<int64_t>(n);
  // One chunk a turn, so that a cancel can land between chunks.
  QTimer::singleShot(0, [e] { Stream(e); });
}

void Downloaded(const std::shared_ptr<Export>& e, const std::string& target,
                const halvern::Result<bridge::SftpTransferResult>& result) {
  if (e->cancelled()) return e->Answer({false, true, 0, ""});
  if (!result.ok()) return e->Fail(result.error().Message());
  if (result->cancelled) {
    AbortSink(nullptr, e->sinks, kTransferCancelled);
    return e->Answer({false, true, 0, ""});
  }
  if (!result->ok) {
    const std::string error = result->error.empty() ? kDownloadFailed : result->error;
    AbortSink(nullptr, e->sinks, error);
    return e->Answer({false, false, 0, error});
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(target, ec);
  if (ec) return e->Fail(ec.message());
  // Asked again just before the sink is requested, so a cancelled export does not open one.
  if (e->cancelled()) return e->Answer({false, true, 0, ""});
  halvern::Result<std::unique_ptr<ByteSink>> sink = e->sinks(static_cast<int64_t>(size));
  if (!sink.ok() || !*sink) return e->Fail(sink.ok() ? "no sink" : sink.error().Message());
  e->sink = *std::move(sink);
  e->file = std::fopen(target.c_str(), "rb");
  if (e->file == nullptr) return e->Fail("opening the downloaded file failed");
  Stream(e);
}

}  // namespace

util::Pending<RemoteFileDragExportResult> exportRemoteFileToVirtualSink(DownloadTo download, Cancelled cancelled,
                                                                        SinkProvider sinks) {
  auto e = std::make_shared<Export>();
  e->download = std::move(download);
  e->cancelled = std::move(cancelled);
  e->sinks = std::move(sinks);
  // Taken before the first step, since a failure to create the folder answers before this function
  // returns.
  const util::Pending<RemoteFileDragExportResult> answer = e->done.pending();
  const QByteArray pattern = QDir::temp().filePath(QString(kDragFolderPrefix) + "XXXXXX").toLocal8Bit();
  std::string made = pattern.toStdString();
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the real
  // folder name.
  if (mkdtemp(made.data()) == nullptr) {
    e->Fail("creating the temporary folder failed");
    return answer;
  }
  e->folder = made;
  const std::string target = made + "/payload";
  e->download(target).Then([e, target](const halvern::Result<bridge::SftpTransferResult>& r) { Downloaded(e, target, r); });
  return answer;
}

}  // namespace velmora::files
