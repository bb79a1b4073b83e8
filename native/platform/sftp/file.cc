#include <algorithm>
#include <cstring>
#include <deque>

#include "base/sprintf.h"
#include "platform/sftp/client.h"
#include "platform/sftp/errors.h"

namespace halvern::sftp {

File::~File() { (void)Close(); }

Error File::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return Error::New("sftp: file already closed");
    closed_ = true;
  }
  return client_->CloseHandle(handle_);
}

Result<Attrs> File::Stat() { return client_->AttrsOf(PacketWriter(PacketType::kFstat, 0).String(handle_)); }

Result<uint64_t> File::ReadRange(uint64_t offset, uint64_t limit, const Sink& sink) {
  struct Read {
    uint32_t len;
    Client::Pending answer;
  };
  const uint32_t chunk = client_->read_size();
  const auto depth = static_cast<size_t>(client_->options_.max_inflight);
  std::deque<Read> reads;
  uint64_t done = 0;    // handed to the sink
  uint64_t issued = 0;  // asked for
  for (;;) {
    while (reads.size() < depth && issued < limit) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(chunk, limit - issued));
      HV_ASSIGN_OR_RETURN(
          Client::Pending p,
          client_->Send(PacketWriter(PacketType::kRead, 0).String(handle_).U64(offset + issued).U32(len)));
      reads.push_back({len, std::move(p)});
      issued += len;
    }
    if (reads.empty()) return done;
    Read rd = std::move(reads.front());
    reads.pop_front();
    const Client::Reply r = Client::Wait(rd.answer);
    // Answers to reads still outstanding after the end go nowhere.
    if (r.err || r.type == PacketType::kStatus) {
      Error err = Client::StatusOf(r);
      if (CodeOf(err) == StatusCode::kEOF) return done;
      return err ? err : MakeProtocolError("READ answered OK");
    }
    if (r.type != PacketType::kData || r.data.empty() || r.data.size() > rd.len) {
      return MakeProtocolError(Sprintf("READ of %d bytes answered with %d", rd.len, r.data.size()));
    }
    HV_RETURN_IF_ERROR(sink(r.data));
    done += r.data.size();
    if (r.data.size() < rd.len) {
      // A short answer leaves a gap before the reads behind it: ask again
      // from where it stopped.
      reads.clear();
      issued = done;
    }
  }
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  size_t at = 0;
  HV_ASSIGN_OR_RETURN(uint64_t n, ReadRange(offset, buf.size(), [&](ByteView b) {
                        std::memcpy(buf.data() + at, b.data(), b.size());
                        at += b.size();
                        return Error();
                      }));
  return static_cast<size_t>(n);
}

Result<uint64_t> File::CopyTo(const Sink& sink) { return ReadRange(0, UINT64_MAX, sink); }

Error File::PushWrite(std::deque<Client::Pending>& writes, ByteView data, uint64_t offset) {
  if (writes.size() >= static_cast<size_t>(client_->options_.max_inflight)) HV_RETURN_IF_ERROR(WaitWrite(writes));
  HV_ASSIGN_OR_RETURN(Client::Pending p,
                      client_->Send(PacketWriter(PacketType::kWrite, 0).String(handle_).U64(offset).String(data)));
  writes.push_back(std::move(p));
  return Error();
}

Error File::WaitWrite(std::deque<Client::Pending>& writes) {
  Client::Pending p = std::move(writes.front());
  writes.pop_front();
  return Client::StatusOf(Client::Wait(p));
}

Error File::DrainWrites(std::deque<Client::Pending>& writes) {
  while (!writes.empty()) HV_RETURN_IF_ERROR(WaitWrite(writes));
  return Error();
}

Error File::WriteAt(ByteView data, uint64_t offset) {
  std::deque<Client::Pending> writes;
  const size_t chunk = client_->write_size();
  for (size_t at = 0; at < data.size(); at += chunk) {
    const ByteView part = data.subspan(at, std::min(chunk, data.size() - at));
    HV_RETURN_IF_ERROR(PushWrite(writes, part, offset + at));
  }
  return DrainWrites(writes);
}

Result<uint64_t> File::CopyFrom(const Source& source) {
  std::deque<Client::Pending> writes;
  Bytes buf(client_->write_size());
  uint64_t offset = 0;
  bool end = false;
  while (!end) {
    // Full-sized writes, whatever sizes the source gives.
    size_t fill = 0;
    while (fill < buf.size()) {
      HV_ASSIGN_OR_RETURN(size_t n, source(std::span<uint8_t>(buf).subspan(fill)));
      if (n == 0) {
        end = true;
        break;
      }
      fill += n;
    }
    if (fill == 0) break;
    HV_RETURN_IF_ERROR(PushWrite(writes, ByteView(buf).first(fill), offset));
    offset += fill;
  }
  HV_RETURN_IF_ERROR(DrainWrites(writes));
  return offset;
}

}  // namespace halvern::sftp
