/*
 * Turns stored compressed files into streams of decoded bytes, makes such a stream seekable, and
 * encodes Zstandard output on the fly. The two readers share one read loop, which pulls compressed
 * chunks from the file, passes them to zstd or zlib, and tells a finished stream from one cut
 * short. TranscodedFile sits on top of a reader and opens the stored file again to go back, using
 * the count of decoded bytes as its position. The writer works the other way and pushes encoder
 * output into a sink.
 */
#include "qvweb/compserve/codecs.h"

#include <zlib.h>
#include <zstd.h>

#include "base/sprintf.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::compserve {
namespace {

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

// Decoded bytes of a stored file: `Decode` fills the caller's buffer from the
// compressed input that `Fill` reads.
class DecodingReader : public rofs::File {
 public:
  explicit DecodingReader(rofs::FilePtr f) : f_(std::move(f)) {}
  Result<rofs::FileInfoPtr> Stat() override { return f_->Stat(); }

  // Loops until the decoder yields at least one byte, since a step may use up input, such as a
  // header, without producing output. A success with 0 bytes thus happens only for an empty
  // buffer. The closed test comes first, so even an empty read fails after Close.
  Result<size_t> Read(std::span<uint8_t> buf) final {
    if (closed_) return rofs::ErrClosed();
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (in_pos_ == in_.size() && !eof_) HV_RETURN_IF_ERROR(Fill());
      if (in_pos_ == in_.size() && eof_) {
        // The file ended while a frame or member was still open. Reporting a plain end of file
        // here would pass a truncated asset off as a complete one.
        if (mid_stream_) return ErrUnexpectedEOF();
        return rofs::ErrEOF();
      }
      HV_ASSIGN_OR_RETURN(size_t produced, Decode(buf));
      if (produced > 0) return produced;
    }
  }
  Error Close() final {
    if (closed_) return Error();
    // Set before the decoder is released, so no later Read can reach a decoder that has gone back
    // to the pool.
    closed_ = true;
    Release();
    return f_->Close();
  }

 protected:
  // Decodes input from in_pos_ into buf, moving in_pos_ past what it used and
  // setting mid_stream_; the bytes produced.
  virtual Result<size_t> Decode(std::span<uint8_t> buf) = 0;
  virtual void Release() {}

  // Reads more compressed input, setting eof_ at the end of the file.
  Error Fill() {
    // Overwrites the buffer, so it may be called only once in_pos_ has reached the end of the old
    // input.
    in_.resize(kChunk);
    in_pos_ = 0;
    Result<size_t> n = f_->Read(std::span<uint8_t>(in_.data(), in_.size()));
    if (!n.ok()) {
      in_.clear();
      // End of file is not an error at this level: the buffer stays empty, and Read decides from
      // mid_stream_ whether the end was expected.
      if (!Is(n.error(), rofs::ErrEOF())) return n.error();
      eof_ = true;
      return Error();
    }
    in_.resize(*n);
    return Error();
  }

  static constexpr size_t kChunk = 32 * 1024;
  rofs::FilePtr f_;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  bool eof_ = false;
  bool mid_stream_ = false;  // the input so far ends inside a frame or member
  bool closed_ = false;
};

class ZstdReader final : public DecodingReader {
 public:
  ZstdReader(rofs::FilePtr f, zstdframe::Decoder d) : DecodingReader(std::move(f)), d_(std::move(d)) {}

 private:
  Result<size_t> Decode(std::span<uint8_t> buf) override {
    ZSTD_inBuffer in{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const size_t rc = ZSTD_decompressStream(d_.get(), &out, &in);
    if (ZSTD_isError(rc)) return Errorf("zstd: %s", ZSTD_getErrorName(rc));
    in_pos_ = in.pos;
    // zstd returns 0 only when a frame is fully decoded and flushed. Concatenated frames need no
    // reset, because the next call starts a new frame by itself.
    mid_stream_ = rc != 0;
    return out.pos;
  }
  void Release() override { d_.GiveBack(); }

  zstdframe::Decoder d_;
};

class GzipReader final : public DecodingReader {
 public:
  // Starts as true because a gzip file must hold at least one complete member.
  explicit GzipReader(rofs::FilePtr f) : DecodingReader(std::move(f)) { mid_stream_ = true; }
  ~GzipReader() override {
    if (inited_) inflateEnd(&z_);
  }
  Error Init() {
    // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start the decoder");
    inited_ = true;
    // Read the header now so a file that is not gzip fails at once.
    HV_RETURN_IF_ERROR(Fill());
    // An empty file lands here too, as Fill leaves no input behind.
    if (in_.size() < 2 || in_[0] != 0x1f || in_[1] != 0x8b) return Error::New("gzip: invalid header");
    return Error();
  }

 private:
  Result<size_t> Decode(std::span<uint8_t> buf) override {
    z_.next_in = in_.data() + in_pos_;
    z_.avail_in = static_cast<uInt>(in_.size() - in_pos_);
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    const int rc = inflate(&z_, Z_NO_FLUSH);
    // zlib counts down what is left, so the new position is the input size minus the remainder.
    in_pos_ = in_.size() - z_.avail_in;
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      inflateReset(&z_);
      // The file may properly end here; if more input follows, the next call decodes it as a new
      // member.
      mid_stream_ = false;
    } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // Z_BUF_ERROR only says that no progress was possible with the given buffers; it is not a
      // sign of corrupt data.
      mid_stream_ = true;
    } else {
      return Errorf("gzip: %s", z_.msg != nullptr ? z_.msg : "invalid data");
    }
    return buf.size() - z_.avail_out;
  }

  z_stream z_{};
  bool inited_ = false;
};

// Faster than the pool's default level, and a window a browser's decoder
// can hold cheaply.
const zstdframe::Option kOnTheFlyZstd[] = {zstdframe::EncoderLevel{1}, zstdframe::MaxWindowSize(64 << 10)};

class PooledZstdWriter final : public EncodingWriter {
 public:
  explicit PooledZstdWriter(Sink sink) : sink_(std::move(sink)), enc_(zstdframe::GetStreamingEncoder(kOnTheFlyZstd)) {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (closed_) return Error::New("zstd: write to closed writer");
    // One step may stop early because out_ is full, so the loop runs until the encoder has taken
    // all the input. The bytes may still sit inside the encoder when Write returns.
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) HV_RETURN_IF_ERROR(Step(in, ZSTD_e_continue).error());
    return data.size();
  }
  Error Flush() override {
    if (closed_) return Error::New("zstd: flush of closed writer");
    return Drain(ZSTD_e_flush);
  }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    // The frame must be ended before the encoder goes back to the pool, since ending it is what
    // writes out the remaining data.
    Error err = Drain(ZSTD_e_end);
    enc_.GiveBack();
    return err;
  }

 private:
  // Runs the encoder once over in with `op` and hands its output to the
  // sink; the number of bytes the encoder still holds.
  Result<size_t> Step(ZSTD_inBuffer& in, ZSTD_EndDirective op) {
    ZSTD_outBuffer out{out_, sizeof(out_), 0};
    const size_t left = ZSTD_compressStream2(enc_.get(), &out, &in, op);
    if (ZSTD_isError(left)) return Errorf("zstd: %s", ZSTD_getErrorName(left));
    if (out.pos > 0) HV_RETURN_IF_ERROR(sink_(std::span<const uint8_t>(out_, out.pos)));
    return left;
  }
  // Feeds no input and repeats until the encoder holds nothing more, because one 32 KiB output
  // buffer may not be enough for all it has kept back.
  Error Drain(ZSTD_EndDirective op) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    for (;;) {
      HV_ASSIGN_OR_RETURN(size_t left, Step(none, op));
      if (left == 0) return Error();
    }
  }

  const Sink sink_;
  zstdframe::StreamingEncoder enc_;
  bool closed_ = false;
  uint8_t out_[32 * 1024];
};

}  // namespace

Result<std::unique_ptr<EncodingWriter>> NewZstdWriter(Sink sink) {
  return std::unique_ptr<EncodingWriter>(std::make_unique<PooledZstdWriter>(std::move(sink)));
}

Result<rofs::FilePtr> NewZstdReader(rofs::FilePtr f) {
  // Nothing is read here, so a file that is not Zstandard is noticed at the first Read, unlike
  // gzip, which is checked on opening.
  return rofs::FilePtr(std::make_shared<ZstdReader>(std::move(f), zstdframe::GetDecoder()));
}

Result<rofs::FilePtr> NewGzipReader(rofs::FilePtr f) {
  // The reader gets a copy of the handle so that f is still at hand to be closed if Init fails.
  auto r = std::make_shared<GzipReader>(f);
  if (Error err = r->Init()) {
    (void)f->Close();
    return err;
  }
  return rofs::FilePtr(std::move(r));
}

Error TranscodedFile::Start(rofs::FilePtr f) {
  // The new stream is made before the old one is dropped, so a failure leaves the current stream
  // and position as they were.
  HV_ASSIGN_OR_RETURN(rofs::FilePtr rc, dec_(std::move(f)));
  if (rc_) (void)rc_->Close();
  rc_ = std::move(rc);
  pos_ = 0;
  return Error();
}

Error TranscodedFile::Restart() {
  HV_ASSIGN_OR_RETURN(rofs::FilePtr f, fsys_.Open(path_));
  return Start(std::move(f));
}

Result<size_t> TranscodedFile::Read(std::span<uint8_t> buf) {
  if (!rc_) return rofs::ErrClosed();
  HV_ASSIGN_OR_RETURN(size_t n, rc_->Read(buf));
  pos_ += static_cast<int64_t>(n);
  return n;
}

// Callers have to learn the length by seeking to the end and must take the modification time from
// the stored file before handing it over.
Result<rofs::FileInfoPtr> TranscodedFile::Stat() { return rofs::NewPathError("stat", path_, rofs::ErrInvalid()); }

// Goes through Read, so pos_ advances with the skipped bytes. With full reads, skipping 70000
// takes 32768, 32768 and then 4464 bytes.
Error TranscodedFile::Discard(int64_t n) {
  uint8_t buf[32 * 1024];
  while (n != 0) {
    const size_t want = n < 0 ? sizeof(buf) : static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
    Result<size_t> got = Read(std::span<uint8_t>(buf, want));
    // Reaching the end is the goal when n is negative, but a failure when a set number of bytes
    // was still to be skipped.
    if (!got.ok()) return n < 0 && Is(got.error(), rofs::ErrEOF()) ? Error() : got.error();
    if (n > 0) n -= static_cast<int64_t>(*got);
  }
  return Error();
}

Result<int64_t> TranscodedFile::Seek(int64_t offset, rofs::Whence whence) {
  switch (whence) {
    case rofs::Whence::kStart:
      if (offset < 0) return rofs::ErrInvalid();
      HV_RETURN_IF_ERROR(Restart());
      HV_RETURN_IF_ERROR(Discard(offset));
      return pos_;
    case rofs::Whence::kCurrent:
      if (offset < 0) return Errorf("negative offset for SeekCurrent: %w", rofs::ErrInvalid());
      HV_RETURN_IF_ERROR(Discard(offset));
      return pos_;
    case rofs::Whence::kEnd:
      if (offset != 0) return Errorf("non-zero offset for SeekEnd: %w", rofs::ErrInvalid());
      // Decodes whatever is left, after which pos_ equals the decoded length.
      HV_RETURN_IF_ERROR(Discard(-1));
      return pos_;
  }
  return rofs::ErrInvalid();
}

Error TranscodedFile::Close() {
  if (rc_) (void)rc_->Close();
  // Dropping the stream makes later reads fail as closed and lets the destructor call Close again
  // without effect.
  rc_.reset();
  return Error();
}

}  // namespace halvern::compserve
