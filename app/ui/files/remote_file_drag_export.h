// File: app/ui/files/remote_file_drag_export.h
//
// `exportRemoteFileToVirtualSink`: the contents of a remote file dragged out
// of the window, made when the receiving side asks for them: downloaded
// once into a fresh "velmora-remote-file-drag-*" folder of the temporary
// directory, then streamed chunk by chunk into the sink the receiver hands
// over. The folder is gone when the export ends, whatever the outcome.
// Cancelling (by the receiver or the transfers panel) is checked after the
// download, after measuring the file, before each chunk, at the end and on
// failure. Failures are answered in the result, never thrown. GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge/halvern/files_shell_records.h"
#include "app/util/pending.h"
#include "base/result.h"

namespace velmora::files {

// Where the receiver takes the bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual halvern::Error add(const char* data, size_t size) = 0;
  // The export failed with this text; close follows.
  virtual halvern::Error addError(const std::string& error) = 0;
  virtual halvern::Error close() = 0;
};
// Given the file's size, the receiver's sink.
using SinkProvider = std::function<halvern::Result<std::unique_ptr<ByteSink>>(int64_t size)>;
// Downloads the remote file to the local path given.
using DownloadTo = std::function<util::Pending<bridge::SftpTransferResult>(const std::string& localPath)>;
// Whether the export has been cancelled by now.
using Cancelled = std::function<bool()>;

struct RemoteFileDragExportResult {
  bool ok = false;
  bool cancelled = false;
  int64_t bytes = 0;
  std::string error;
};

inline constexpr char kDragFolderPrefix[] = "velmora-remote-file-drag-";
inline constexpr char kTransferCancelled[] = "Transfer cancelled";
inline constexpr char kDownloadFailed[] = "SFTP download failed";

util::Pending<RemoteFileDragExportResult> exportRemoteFileToVirtualSink(DownloadTo download, Cancelled cancelled,
                                                                        SinkProvider sinks);

}  // namespace velmora::files
