/*
 * Receives a screen-cast stream from a PipeWire node on a thread of its own and keeps the newest
 * picture and pointer for callers to collect. Connect sets up the thread and the stream; from then
 * on PipeWire's events drive the work, with OnFormat recording the size and asking for buffers,
 * and OnBuffer reading the pointer and copying the picture. Pictures move through three buffers,
 * filling_, newest_ and taken_, which are swapped under mu_, so pixels are copied without holding
 * up readers. A newer picture replaces one nobody took. Errors end up in Fail, which keeps the
 * first reason and wakes a waiting caller.
 */
#include "host/halvern/desk/capture/pipewire_stream.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/halvern/desk/capture/pointer_shape.h"

namespace velmora::desk {

namespace {

constexpr int kMaxPointerMeta = 384;  // the largest pointer Mutter sends

// Bytes for one pointer: two headers and four bytes per pixel, so 64 by 64 takes 16384 bytes on
// top of the headers.
constexpr uint32_t CursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<uint32_t>(w * h * 4);
}

// Reads a DMA-BUF the producer did not map, for the length of one copy.
class MappedDmaBuf {
 public:
  // mmap accepts only page-aligned offsets, so the mapping starts at 0 and covers mapoffset as
  // well: with maxsize 8000 and mapoffset 100 it spans 8100 bytes and data_ points 100 bytes in.
  // If mmap fails, data() stays null.
  explicit MappedDmaBuf(const spa_data& d) : fd_(static_cast<int>(d.fd)), size_(d.maxsize + d.mapoffset) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<const uint8_t*>(p);
    // Brackets the CPU's reading, so that it sees what the device has written; the destructor ends
    // the bracket before unmapping.
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
    data_ = base_ + d.mapoffset;
  }
  // The descriptor is left open because it belongs to the PipeWire buffer, not to this object.
  ~MappedDmaBuf() {
    if (!base_) return;
    dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
    ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
    munmap(const_cast<uint8_t*>(base_), size_);
  }
  // A copy would unmap the same memory twice.
  MappedDmaBuf(const MappedDmaBuf&) = delete;
  MappedDmaBuf& operator=(const MappedDmaBuf&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  int fd_;
  size_t size_;
  const uint8_t* base_ = nullptr;
  const uint8_t* data_ = nullptr;
};

}  // namespace

// PipeWire links these hooks into its listener lists, so they must keep their address while
// registered.
struct PipeWireStream::Hooks {
  spa_hook core{};
  spa_hook stream{};
  bool streamed = false;  // PipeWire thread only
};

namespace {

PipeWireStream* StreamOf(void* data) { return static_cast<PipeWireStream*>(data); }

}  // namespace

PipeWireStream::PipeWireStream() : hooks_(std::make_unique<Hooks>()) {}

// If Open fails, s is destroyed here and its destructor clears up whatever was built. Success
// means only that the connection was requested; the first picture arrives later.
halvern::Result<std::unique_ptr<PipeWireStream>> PipeWireStream::Connect(uint32_t node, int remote_fd) {
  std::unique_ptr<PipeWireStream> s(new PipeWireStream);
  if (auto e = s->Open(node, remote_fd)) return e;
  return s;
}

// Takes over remote_fd, and a negative value selects the default PipeWire connection. The first
// two failures close it here; later on pw_context_connect_fd owns it, even if connecting fails.
halvern::Error PipeWireStream::Open(uint32_t node, int remote_fd) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("velmora-desk-video", nullptr);
  if (!loop_) {
    if (remote_fd >= 0) close(remote_fd);
    return CaptureFailure(1, "cannot make the PipeWire thread");
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_ || pw_thread_loop_start(loop_) < 0) {
    if (remote_fd >= 0) close(remote_fd);
    return CaptureFailure(1, "cannot start the PipeWire thread");
  }
  // The loop's thread is running from here on, so PipeWire objects may be touched only with this
  // lock held.
  pw_thread_loop_lock(loop_);
  core_ = remote_fd >= 0 ? pw_context_connect_fd(context_, remote_fd, nullptr, 0)
                         : pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    // Saved first because unlocking may change errno.
    int err = errno;
    pw_thread_loop_unlock(loop_);
    return CaptureFailure(1, std::string("cannot reach PipeWire: ") + std::strerror(err));
  }
  // Static because PipeWire keeps a pointer to the table rather than a copy; the same goes for the
  // stream's events.
  static const pw_core_events core_events = {
      .version = PW_VERSION_CORE_EVENTS,
      .error =
          [](void* data, uint32_t id, int, int res, const char* message) {
            // Only an error on the core itself ends the capture; errors reported for other objects
            // are passed over.
            if (id == PW_ID_CORE) StreamOf(data)->Fail(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
          },
  };
  pw_core_add_listener(core_, &hooks_->core, &core_events, this);

  static const pw_stream_events stream_events = {
      .version = PW_VERSION_STREAM_EVENTS,
      .state_changed =
          [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
            PipeWireStream* self = StreamOf(data);
            if (state == PW_STREAM_STATE_STREAMING) self->hooks_->streamed = true;
            if (state == PW_STREAM_STATE_ERROR) self->Fail(std::string("the stream failed: ") + (error ? error : ""));
            // A stream that has not run yet can also be unconnected, so this counts as an end only
            // after streaming was seen.
            if (state == PW_STREAM_STATE_UNCONNECTED && self->hooks_->streamed) self->Fail("the stream ended");
          },
      .param_changed =
          [](void* data, uint32_t id, const spa_pod* param) {
            // A null param means the format was cleared; the last known size then stays in place.
            if (!param || id != SPA_PARAM_Format) return;
            spa_video_info_raw info{};
            if (spa_format_video_raw_parse(param, &info) < 0) return;
            StreamOf(data)->OnFormat(static_cast<int>(info.size.width), static_cast<int>(info.size.height));
          },
      .process =
          [](void* data) {
            PipeWireStream* self = StreamOf(data);
            // Takes every waiting buffer instead of just the last, since an older one may carry a
            // pointer shape or damage that the next does not repeat.
            while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
              self->OnBuffer(b->buffer);
              // Each buffer goes back even if OnBuffer ignored it; otherwise the producer would
              // run out of buffers.
              pw_stream_queue_buffer(self->stream_, b);
            }
          },
  };
  stream_ = pw_stream_new(core_, "velmora-desk",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) {
    // Unlocked before returning because the destructor stops the loop, which must not happen with
    // the lock held.
    pw_thread_loop_unlock(loop_);
    return CaptureFailure(1, "cannot make a PipeWire stream");
  }
  pw_stream_add_listener(stream_, &hooks_->stream, &stream_events, this);

  // Size and rate are the producer's: only the pixel layout is ours to ask.
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The first value of an enum choice is its default and the alternatives follow, so two layouts
  // make three values. Both store blue, green, red and a fourth byte, which lets CopyPicture copy
  // rows unchanged.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA)))};
  // MAP_BUFFERS asks PipeWire to map the memory; a DMA-BUF may still arrive without a mapping, and
  // CopyPicture handles that case.
  int r = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            params, 1);
  pw_thread_loop_unlock(loop_);
  if (r < 0) return CaptureFailure(1, std::string("cannot connect to the screen-cast stream: ") + spa_strerror(r));
  return {};
}

// Copes with an object that Open left half built. The stream goes before the core it was made on,
// and the loop goes last because the context uses it.
PipeWireStream::~PipeWireStream() {
  if (loop_) {
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) {
      spa_hook_remove(&hooks_->core);
      pw_core_disconnect(core_);
    }
    pw_thread_loop_unlock(loop_);
    // Waits for the thread to end, so it is called unlocked; after it no event can reach this
    // object.
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

// Runs on the PipeWire thread once the format is agreed, and answers with the buffers and metadata
// wanted.
void PipeWireStream::OnFormat(int width, int height) {
  {
    halvern::MutexLock l(mu_);
    width_ = width;
    height_ = height;
  }
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // All four params point into the one stack buffer, which must last until pw_stream_update_params
  // has been called.
  const spa_pod* params[4];
  // Prefers 8 buffers and accepts 2 to 16. One block means one plane, which is why OnBuffer looks
  // only at datas[0].
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf))));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  // Room for up to 16 changed rectangles per picture.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region), sizeof(spa_meta_region) * 16)));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(64, 64), CursorMetaSize(1, 1),
                               CursorMetaSize(kMaxPointerMeta, kMaxPointerMeta))));
  pw_stream_update_params(stream_, params, 4);
}

// The caller holds mu_. The position is updated even when no bitmap follows.
void PipeWireStream::ReadPointer(const spa_meta_cursor* cursor) {
  pointer_known_ = true;
  pointer_.x = cursor->position.x;
  pointer_.y = cursor->position.y;
  if (cursor->bitmap_offset < sizeof(spa_meta_cursor)) return;  // the shape stays
  const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
  int w = static_cast<int>(bitmap->size.width), h = static_cast<int>(bitmap->size.height);
  if (w < 1 || h < 1) {
    // Mutter's way of saying the pointer is elsewhere.
    pointer_.visible = false;
    return;
  }
  pointer_.visible = true;
  bool rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
  // A bitmap that cannot be used leaves the old shape, though the new position and visibility
  // remain. A row 64 pixels wide needs a stride of at least 256.
  if ((!rgba && bitmap->format != SPA_VIDEO_FORMAT_BGRA) || w > kMaxPointerMeta || h > kMaxPointerMeta ||
      bitmap->stride < w * 4) {
    return;
  }
  // This offset counts from the bitmap header, whereas bitmap_offset counts from the cursor
  // header.
  const auto* px = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
  std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = px + static_cast<size_t>(y) * bitmap->stride;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      // BGRA bytes 10 20 30 ff (hex) become the value ff302010; for RGBA red and blue trade
      // places.
      uint32_t r = rgba ? p[0] : p[2], g = p[1], bl = rgba ? p[2] : p[0], a = p[3];
      argb[static_cast<size_t>(y) * w + x] = a << 24 | r << 16 | g << 8 | bl;
    }
  }
  // The new shape replaces the whole old one, so the serial is carried across and raised by one,
  // telling readers that the shape changed.
  uint32_t serial = pointer_.shape.serial;
  pointer_.shape = PointerFromARGB(w, h, cursor->hotspot.x, cursor->hotspot.y, argb);
  pointer_.shape.serial = serial + 1;
}

// Copies one picture into filling_ with its rows packed. Returns false if the size is unknown, the
// memory cannot be read or the picture would not fit. Takes mu_ itself, so the caller must not
// hold it.
bool PipeWireStream::CopyPicture(const spa_data& d) {
  int width, height;
  {
    halvern::MutexLock l(mu_);
    width = width_;
    height = height_;
  }
  if (width < 1 || height < 1) return false;
  // Declared outside the branch so that the mapping lasts until the rows have been copied.
  std::optional<MappedDmaBuf> mapped;
  const uint8_t* base = static_cast<const uint8_t*>(d.data);
  if (!base && d.type == SPA_DATA_DmaBuf) {
    mapped.emplace(d);
    base = mapped->data();
  }
  if (!base) return false;
  const size_t row = static_cast<size_t>(width) * 4;
  const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : row;
  const size_t offset = d.chunk->offset;
  // The last row needs only its pixels, not a full stride: 1920x1080 with stride 7744 and offset 0
  // needs 7744 * 1079 + 7680 = 8363456 bytes.
  if (stride < row || offset + stride * (height - 1) + row > d.maxsize) return false;
  filling_.resize(row * height);
  for (int y = 0; y < height; ++y) std::memcpy(filling_.data() + row * y, base + offset + stride * y, row);
  return true;
}

void PipeWireStream::OnBuffer(spa_buffer* buffer) {
  const auto* header =
      static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  // A corrupted header discards the whole buffer, pointer included.
  if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
  if (const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor)) {
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    if (meta->size >= sizeof(spa_meta_cursor) && spa_meta_cursor_is_valid(cursor)) {
      halvern::MutexLock l(mu_);
      ReadPointer(cursor);
    }
  }
  // A buffer without a picture carries only the pointer.
  if (buffer->n_datas < 1) return;
  const spa_data& d = buffer->datas[0];
  if (!d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
  int regions = 0;
  bool named = false;
  if (const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
      // The first invalid region marks the end of the list.
      if (!spa_meta_region_is_valid(region)) break;
      named = true;
      ++regions;
    }
  }
  if (!CopyPicture(d)) return;
  halvern::MutexLock l(mu_);
  // A swap keeps the locked time short. If newest_ was never taken, its memory becomes filling_
  // and is overwritten by the next picture.
  std::swap(filling_, newest_);
  // Still the size CopyPicture used, because OnFormat runs on this same thread and cannot come in
  // between.
  newest_width_ = width_;
  newest_height_ = height_;
  fresh_ = true;
  any_picture_ = true;
  // A picture that names no regions counts as one change: three regions followed by such a picture
  // add up to 4.
  damage_ += named ? regions : 1;
  picture_came_.SignalAll();
}

void PipeWireStream::Fail(std::string why) {
  halvern::MutexLock l(mu_);
  if (!failure_) failure_ = std::move(why);
  picture_came_.SignalAll();
}

// Waits for the first picture only: any_picture_ stays set, so later calls return at once. A
// failure ends the wait early, and the result is then false unless a picture had come before.
bool PipeWireStream::WaitForPicture(std::chrono::milliseconds limit) {
  halvern::MutexLock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!any_picture_ && !failure_ && picture_came_.WaitUntil(mu_, deadline)) {
  }
  return any_picture_;
}

// The returned image points into taken_, which the PipeWire thread never touches, so it holds
// until the next call. Without a newer picture the same one is returned again.
halvern::Result<BgrxImage> PipeWireStream::TakePicture() {
  halvern::MutexLock l(mu_);
  if (fresh_) {
    std::swap(newest_, taken_);
    taken_width_ = newest_width_;
    taken_height_ = newest_height_;
    fresh_ = false;
  }
  if (taken_.empty()) return halvern::Error::New("no picture from the screen cast yet");
  // The stride is simply width times 4 since CopyPicture removed any row padding.
  return BgrxImage{taken_.data(), taken_width_ * 4, taken_width_, taken_height_};
}

// Returns the changes added up since the last call and starts again from 0; pictures that were
// replaced before being taken are counted too.
int PipeWireStream::TakeDamage() {
  halvern::MutexLock l(mu_);
  return std::exchange(damage_, 0);
}

// Empty until the first valid pointer metadata arrives. A hidden pointer is still returned, with
// visible set to false.
std::optional<StreamPointer> PipeWireStream::Pointer() {
  halvern::MutexLock l(mu_);
  if (!pointer_known_) return std::nullopt;
  return pointer_;
}

std::optional<std::string> PipeWireStream::Failure() {
  halvern::MutexLock l(mu_);
  return failure_;
}

}  // namespace velmora::desk
