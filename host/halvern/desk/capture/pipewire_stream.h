// File: host/halvern/desk/capture/pipewire_stream.h
//
// `PipeWireStream`: a consumer of one PipeWire video node, as a
// compositor's screen cast offers it: BGRx or BGRA pictures in shared
// memory (a DMA-BUF one is mapped and read the same way), the changed areas
// when the producer says them, and the pointer as metadata. The stream
// runs on a PipeWire thread of its own; it copies each new picture out of
// the producer's buffer at once and gives the buffer straight back, so the
// capture thread takes pictures at its own pace. Producers send pictures
// only when something changed, so the newest picture stays current until
// another arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "host/halvern/desk/capture/screen.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_buffer;
struct spa_data;
struct spa_meta_cursor;

namespace velmora::desk {

// The pointer as the stream's metadata says it.
struct StreamPointer {
  double x = 0;  // the hot spot, in the stream's pixels
  double y = 0;
  bool visible = false;  // false: off this monitor or hidden
  PointerImage shape;    // the newest shape; serial counts shape changes
};

class PipeWireStream {
 public:
  // Connects to node on the user's PipeWire daemon (remote_fd -1), or over
  // remote_fd, which the stream then owns.
  static halvern::Result<std::unique_ptr<PipeWireStream>> Connect(uint32_t node, int remote_fd = -1);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Waits up to `limit` for a first picture; false when none came.
  bool WaitForPicture(std::chrono::milliseconds limit) HV_EXCLUDES(mu_);
  // The newest picture, valid until the next call; an error before the first.
  halvern::Result<BgrxImage> TakePicture() HV_EXCLUDES(mu_);
  // Changed rectangles since the last call: those the producer named, or
  // one per picture that named none.
  int TakeDamage() HV_EXCLUDES(mu_);
  std::optional<StreamPointer> Pointer() HV_EXCLUDES(mu_);
  // The reason once the stream failed or the producer ended it.
  std::optional<std::string> Failure() HV_EXCLUDES(mu_);

 private:
  struct Hooks;
  PipeWireStream();
  halvern::Error Open(uint32_t node, int remote_fd);
  void OnFormat(int width, int height) HV_EXCLUDES(mu_);
  void OnBuffer(spa_buffer* buffer) HV_EXCLUDES(mu_);
  void ReadPointer(const spa_meta_cursor* cursor) HV_REQUIRES(mu_);
  bool CopyPicture(const spa_data& data) HV_EXCLUDES(mu_);
  void Fail(std::string why) HV_EXCLUDES(mu_);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<Hooks> hooks_;

  halvern::Mutex mu_;
  halvern::CondVar picture_came_;
  int width_ HV_GUARDED_BY(mu_) = 0;
  int height_ HV_GUARDED_BY(mu_) = 0;
  // Written on the PipeWire thread, then swapped in as the newest.
  Bytes filling_;  // touched on the PipeWire thread only
  Bytes newest_ HV_GUARDED_BY(mu_);
  bool fresh_ HV_GUARDED_BY(mu_) = false;
  Bytes taken_;  // the capture thread's, valid until its next take
  int taken_width_ = 0, taken_height_ = 0;
  int newest_width_ HV_GUARDED_BY(mu_) = 0;
  int newest_height_ HV_GUARDED_BY(mu_) = 0;
  bool any_picture_ HV_GUARDED_BY(mu_) = false;
  int damage_ HV_GUARDED_BY(mu_) = 0;
  StreamPointer pointer_ HV_GUARDED_BY(mu_);
  bool pointer_known_ HV_GUARDED_BY(mu_) = false;
  std::optional<std::string> failure_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::desk
