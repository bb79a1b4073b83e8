#include "util/zstdframe/zstdframe.h"

#include <zstd.h>

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern::zstdframe {
namespace {

// Output grows by at least this much while decoding.
constexpr size_t kMinGrowth = 64 << 10;

PoolMap<EncoderSettings, EncoderPool>& EncoderPools() {
  static auto* m = new PoolMap<EncoderSettings, EncoderPool>;
  return *m;
}
PoolMap<EncoderSettings, EncoderPool>& StreamingEncoderPools() {
  static auto* m = new PoolMap<EncoderSettings, EncoderPool>;
  return *m;
}
PoolMap<DecoderSettings, DecoderPool>& DecoderPools() {
  static auto* m = new PoolMap<DecoderSettings, DecoderPool>;
  return *m;
}

// Settings come from this package's own option types, so one the library
// refuses is a programming error.
void MustSet(size_t rc, const char* what) {
  if (ZSTD_isError(rc)) Fatal(std::string("zstdframe: setting ") + what + ": " + ZSTD_getErrorName(rc));
}

// libzstd has no low-memory switch; that setting only keeps its coders in a
// pool of their own.
EncoderPool::Ptr NewEncoder(const EncoderSettings& s) {
  EncoderPool::Ptr c(ZSTD_createCCtx());
  HV_CHECK(c != nullptr, "zstdframe: out of memory creating an encoder");
  const int level = static_cast<int>(std::clamp<int64_t>(s.level, ZSTD_minCLevel(), ZSTD_maxCLevel()));
  MustSet(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_nbWorkers, 0), "workers");  // never start threads
  MustSet(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level), "level");
  MustSet(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, s.checksum ? 1 : 0), "checksum");
  if (s.max_window_log2 != 0) MustSet(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, s.max_window_log2), "window");
  return c;
}

DecoderPool::Ptr NewDecoder(const DecoderSettings& s) {
  DecoderPool::Ptr d(ZSTD_createDCtx());
  HV_CHECK(d != nullptr, "zstdframe: out of memory creating a decoder");
  // The memory limit bounds the window the decoder will allocate.
  int window_log = std::clamp<int>(s.max_size_log2, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
  if (s.max_window_log2 != 0) window_log = std::min<int>(window_log, s.max_window_log2);
  MustSet(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, window_log), "window");
  if (!s.checksum) {
    MustSet(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum), "checksum");
  }
  return d;
}

Error DecodeError(size_t rc) { return Error::New(Sprintf("zstd decode: %s", ZSTD_getErrorName(rc))); }

// Decodes every frame of src onto the end of dst, never letting the output
// grow past max_size + 1 bytes.
Error DecodeAll(ZSTD_DCtx* d, std::string& dst, std::string_view src, uint64_t max_size) {
  const size_t base = dst.size();
  const uint64_t cap = max_size == std::numeric_limits<uint64_t>::max() ? max_size : max_size + 1;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  uint64_t produced = 0;
  size_t pending = 0;  // non-zero while a frame is unfinished
  while (in.pos < in.size || pending != 0) {
    if (pending == 0) {
      // A frame that declares more content than the limit allows fails
      // before any of it is decoded.
      const unsigned long long declared = ZSTD_getFrameContentSize(src.data() + in.pos, in.size - in.pos);
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
          declared > max_size - produced) {
        return ErrDecodedSizeExceeded();
      }
    }
    const uint64_t room = dst.size() - base - produced;
    if (room == 0) {
      const uint64_t grow = std::min<uint64_t>(std::max<uint64_t>(produced, kMinGrowth), cap - produced);
      dst.resize(base + produced + grow);
    }
    ZSTD_outBuffer out{dst.data() + base, dst.size() - base, produced};
    pending = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(pending)) return DecodeError(pending);
    produced = out.pos;
    if (produced > max_size) return ErrDecodedSizeExceeded();
    if (pending != 0 && in.pos == in.size && out.pos < out.size) return Error::New("zstd decode: truncated frame");
  }
  dst.resize(base + produced);
  return Error();
}

}  // namespace

const Error& ErrDecodedSizeExceeded() {
  static const Error& err = *new Error(Error::New("zstd decode: decoded size exceeds the limit"));
  return err;
}

void AppendEncode(std::string& dst, std::string_view src, std::span<const Option> opts) {
  const EncoderSettings s = ParseEncoderOptions(opts);
  EncoderPool& pool = EncoderPools().Get(s);
  EncoderPool::Ptr c = pool.Take();
  if (!c) c = NewEncoder(s);
  const size_t base = dst.size();
  dst.resize(base + ZSTD_compressBound(src.size()));
  // With the whole source known up front, libzstd writes the content size
  // and a single segment, and a frame even for empty input.
  const size_t n = ZSTD_compress2(c.get(), dst.data() + base, dst.size() - base, src.data(), src.size());
  HV_CHECK(!ZSTD_isError(n), std::string("zstdframe: encoding: ") + ZSTD_getErrorName(n));
  dst.resize(base + n);
  pool.Put(std::move(c));
}

Error AppendDecode(std::string& dst, std::string_view src, std::span<const Option> opts) {
  Decoder d = GetDecoder(opts);
  const size_t base = dst.size();
  Error err = DecodeAll(d.get(), dst, src, d.max_size());
  if (err) {
    dst.resize(base);
    // A failed decode leaves the coder mid-frame; make it fresh before reuse.
    ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
  }
  return err;
}

StreamingEncoder GetStreamingEncoder(std::span<const Option> opts) {
  const EncoderSettings s = ParseEncoderOptions(opts);
  EncoderPool& pool = StreamingEncoderPools().Get(s);
  EncoderPool::Ptr c = pool.Take();
  if (!c) c = NewEncoder(s);
  return StreamingEncoder(std::move(c), &pool);
}

void StreamingEncoder::GiveBack() {
  if (!ctx_) return;
  ZSTD_CCtx_reset(ctx_.get(), ZSTD_reset_session_only);
  pool_->Put(std::move(ctx_));
}

Decoder GetDecoder(std::span<const Option> opts) {
  const DecoderOptions o = ParseDecoderOptions(opts);
  DecoderPool& pool = DecoderPools().Get(o.settings);
  DecoderPool::Ptr d = pool.Take();
  if (!d) d = NewDecoder(o.settings);
  return Decoder(std::move(d), &pool, o.max_size);
}

void Decoder::GiveBack() {
  if (!ctx_) return;
  ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
  pool_->Put(std::move(ctx_));
}

}  // namespace halvern::zstdframe
