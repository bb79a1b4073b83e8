/*
 * Runs many callers' SFTP requests over one stream. Send gives a request its id, records a
 * one-answer queue for it in pending_ and writes the packet; the reader task in ReadLoop takes
 * answers off the stream, and Deliver decodes them and hands them to the queue with the same id.
 * The public calls build a packet, wait in Call and check the form of the answer. Fail is the
 * common end for errors and closing: it stores the first error, empties pending_ and wakes the
 * waiters. Start must finish the handshake before the reader task begins.
 */
#include "platform/sftp/client.h"

#include <algorithm>

#include "base/sprintf.h"
#include "platform/sftp/errors.h"
#include "platform/sftp/packet_io.h"

namespace halvern::sftp {
namespace {

// Where the request id sits in a packet built by PacketWriter: after the
// length field and the type.
constexpr size_t kIdOffset = 5;
// Room for a WRITE's header (type, id, handle, offset, data length).
constexpr uint64_t kWriteHeaderRoom = 1024;

// Allocated once and never destroyed, so a client closed during process exit can still use it.
const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::New("sftp: client closed"));
  return e;
}

// A server that sets no limit answers 0, which selects the default size. Other limits are cut to
// the cap before the cast, so the cap must fit in 32 bits.
uint32_t FromLimit(uint64_t limit, uint64_t cap) {
  return limit == 0 ? kDefaultTransferSize : static_cast<uint32_t>(std::min(limit, cap));
}

}  // namespace

// At least one request must be allowed: with 0, the wait in Send would see pending_ as full even
// when it is empty and never end. A negative value would turn into a huge size_t and lift the
// limit.
Client::Client(std::shared_ptr<netio::Conn> stream, ClientOptions options)
    : stream_(std::move(stream)), options_{std::max(options.max_inflight, 1)} {}

Client::~Client() { (void)Close(); }

// The handshake reads the stream directly, because VERSION carries no request id that Deliver
// could match. Only then may the reader task take over the reading, and it must be running before
// the limits are asked, since Call waits for an answer that it delivers.
Result<std::shared_ptr<Client>> Client::Start(std::shared_ptr<netio::Conn> stream, ClientOptions options) {
  std::shared_ptr<Client> c(new Client(std::move(stream), options));
  if (Error err = c->Handshake()) {
    (void)c->stream_->Close();
    return err;
  }
  // The task holds a plain pointer, as a shared one would keep the client alive for as long as the
  // reader runs. The destructor joins the task, so the pointer stays valid.
  auto task = TryGo("sftp-client", [c = c.get()] { c->ReadLoop(); });
  if (!task.ok()) {
    (void)c->stream_->Close();
    return Errorf("sftp: start the reader: %w", task.error());
  }
  c->reader_ = std::move(task).value();
  if (c->HasExtension(kExtLimits)) {
    Reply r = c->Call(PacketWriter(PacketType::kExtended, 0).String(kExtLimits));
    if (r.err) return r.err;
    // A server that refuses with a STATUS is no failure here; the default sizes stay.
    if (r.type == PacketType::kExtendedReply) {
      Decoder d(r.data);
      const uint64_t max_packet = d.U64();
      const uint64_t max_read = d.U64();
      const uint64_t max_write = d.U64();
      if (!d.ok()) return MakeProtocolError("short limits answer");
      // A WRITE's data shares the packet with its header. With max_packet 34000, 32976 bytes
      // remain for data, so a max_write of 40000 comes down to 32976 unless kMaxReadWrite is lower
      // still. The comparison keeps the unsigned subtraction from wrapping.
      const uint64_t packet_room = max_packet > kWriteHeaderRoom ? max_packet - kWriteHeaderRoom : kMaxReadWrite;
      c->read_size_ = FromLimit(max_read, kMaxReadWrite);
      c->write_size_ = FromLimit(max_write, std::min<uint64_t>(kMaxReadWrite, packet_room));
    }
  }
  return c;
}

Error Client::Handshake() {
  HV_RETURN_IF_ERROR(stream_->Write(PacketWriter(PacketType::kInit).U32(kProtocolVersion).Finish()).error());
  Bytes body;
  Error err = ReadPacket(*stream_, kMaxPacket, &body);
  if (err) return Errorf("sftp: waiting for VERSION: %w", err);
  Decoder d(body);
  if (static_cast<PacketType>(d.U8()) != PacketType::kVersion) return MakeProtocolError("no VERSION");
  const uint32_t version = d.U32();
  if (!d.ok()) return MakeProtocolError("short VERSION");
  if (version != kProtocolVersion) return Errorf("sftp: server speaks version %d, not 3", version);
  while (!d.empty()) {
    // Extensions come as pairs of name and data. The data is read only to reach the next pair, and
    // a name sent twice is kept once.
    std::string name = d.String();
    d.String();
    if (!d.ok()) return MakeProtocolError("short extension in VERSION");
    extensions_.insert(std::move(name));
  }
  return Error();
}

// Needs no lock: extensions_ is filled in Handshake, before the client is shared, and not changed
// afterwards.
bool Client::HasExtension(std::string_view name) const { return extensions_.find(name) != extensions_.end(); }

void Client::ReadLoop() {
  Bytes body;
  for (;;) {
    Error err = ReadPacket(*stream_, kMaxPacket, &body);
    if (err) {
      if (As<PacketTooLong>(err)) err = MakeProtocolError(err.Message());
      Fail(err);
      return;
    }
    if (Error perr = Deliver(body)) {
      Fail(perr);
      return;
    }
  }
}

// Decodes the answer fully before taking its request out of pending_. An error returned here ends
// the client, and a request whose answer was malformed is then still in pending_, so Fail can wake
// its caller.
Error Client::Deliver(Bytes& body) {
  Decoder d(body);
  Reply r;
  r.type = static_cast<PacketType>(d.U8());
  const uint32_t id = d.U32();
  if (!d.ok()) return MakeProtocolError("short packet");
  switch (r.type) {
    case PacketType::kStatus:
      r.code = static_cast<StatusCode>(d.U32());
      r.message = d.String();
      // Some servers leave out the language tag.
      if (!d.empty()) d.String();
      break;
    case PacketType::kHandle:
    case PacketType::kData: {
      const ByteView b = d.Bytes();
      // Copied because the view points into body, which ReadLoop reuses for the next packet.
      r.data.assign(b.begin(), b.end());
      break;
    }
    case PacketType::kName: {
      // The body has no length field, so 5 here skips the type (1 byte) and the id (4 bytes).
      auto names = DecodeNames(ByteView(body).subspan(kIdOffset));
      if (!names.ok()) return MakeProtocolError(Sprintf("answer %d: %s", id, names.error().Message()));
      r.names = std::move(names).value();
      d = Decoder({});
      break;
    }
    case PacketType::kAttrs: {
      auto a = DecodeAttrs(ByteView(body).subspan(kIdOffset));
      if (!a.ok()) return MakeProtocolError(Sprintf("answer %d: %s", id, a.error().Message()));
      r.attrs = std::move(a).value();
      d = Decoder({});
      break;
    }
    case PacketType::kExtendedReply: {
      const ByteView rest = ByteView(body).subspan(kIdOffset);
      r.data.assign(rest.begin(), rest.end());
      d = Decoder({});
      break;
    }
    default:
      return MakeProtocolError(Sprintf("unexpected packet type %d", static_cast<int>(r.type)));
  }
  if (!d.ok()) return MakeProtocolError(Sprintf("short answer %d", id));
  Pending p;
  {
    MutexLock l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return MakeProtocolError(Sprintf("answer to unknown request %d", id));
    p = std::move(it->second);
    pending_.erase(it);
  }
  slot_cv_.Signal();
  // Sent after mu_ is released; the erased entry has already freed a slot for a caller waiting in
  // Send.
  p.Send(std::move(r));
  return Error();
}

// Setting err_ and taking the waiting requests happen under one lock, so a request is either in
// the swapped map and gets the error, or comes later and is turned away by Send.
void Client::Fail(const Error& err) {
  std::map<uint32_t, Pending> waiting;
  {
    MutexLock l(mu_);
    if (err_) return;
    err_ = err;
    waiting.swap(pending_);
  }
  (void)stream_->Close();
  slot_cv_.SignalAll();
  for (auto& [id, p] : waiting) p.Send(Reply{.err = err});
}

Error Client::Close() {
  // Must come before the join: closing the stream is what makes a blocked ReadPacket return and
  // the reader task end.
  Fail(ErrClientClosed());
  reader_.Join();
  return Error();
}

Result<Client::Pending> Client::Send(PacketWriter& w) {
  Bytes packet = w.Finish();
  Pending p(1);
  uint32_t id;
  {
    MutexLock l(mu_);
    while (!err_ && pending_.size() >= static_cast<size_t>(options_.max_inflight)) slot_cv_.Wait(mu_);
    if (err_) return err_;
    id = next_id_++;
    // Registered before the packet is written, since the answer may arrive before Write returns,
    // and Deliver treats an unknown id as a fatal protocol error.
    pending_.emplace(id, p);
  }
  // Big-endian, over the placeholder 0: id 258 becomes the bytes 0, 0, 1, 2 at offsets 5 to 8.
  for (int i = 0; i < 4; i++) packet[kIdOffset + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  Error err;
  {
    // A separate mutex from mu_, so that the reader task can go on delivering answers while a
    // write blocks. Packets may leave in another order than their ids, which matching by id
    // allows.
    MutexLock l(write_mu_);
    err = stream_->Write(packet).error();
  }
  // A failed write leaves the stream in an unknown state.
  if (err) Fail(err);
  return p;
}

Client::Reply Client::Wait(Pending& p) { return p.Recv(); }

// A request that could not be sent is reported in Reply::err too, so callers have one place to
// check.
Client::Reply Client::Call(PacketWriter& w) {
  auto p = Send(w);
  if (!p.ok()) return Reply{.err = p.error()};
  return Wait(*p);
}

Error Client::StatusOf(const Reply& r) {
  if (r.err) return r.err;
  if (r.type != PacketType::kStatus) return MakeProtocolError("expected a status");
  if (r.code == StatusCode::kOk) return Error();
  return MakeStatusError(r.code, r.message);
}

Result<std::string> Client::HandleOf(const Reply& r) {
  // StatusOf gives nil for an OK status, but OK without a handle is no valid answer to an open, so
  // it becomes a protocol error.
  if (r.err || r.type == PacketType::kStatus) {
    Error err = StatusOf(r);
    return err ? err : MakeProtocolError("OPEN answered OK without a handle");
  }
  if (r.type != PacketType::kHandle) return MakeProtocolError("expected a handle");
  return std::string(r.data.begin(), r.data.end());
}

Error Client::StatusCall(PacketWriter& w) { return StatusOf(Call(w)); }

Result<std::string> Client::SingleName(PacketWriter& w) {
  Reply r = Call(w);
  if (r.err || r.type == PacketType::kStatus) {
    Error err = StatusOf(r);
    return err ? err : MakeProtocolError("expected a name");
  }
  if (r.type != PacketType::kName || r.names.size() != 1) return MakeProtocolError("expected one name");
  return r.names[0].name;
}

Result<Attrs> Client::AttrsOf(PacketWriter& w) {
  Reply r = Call(w);
  if (r.err || r.type == PacketType::kStatus) {
    Error err = StatusOf(r);
    return err ? err : MakeProtocolError("expected attributes");
  }
  if (r.type != PacketType::kAttrs) return MakeProtocolError("expected attributes");
  return r.attrs;
}

Error Client::CloseHandle(const std::string& handle) {
  return StatusCall(PacketWriter(PacketType::kClose, 0).String(handle));
}

Result<std::string> Client::RealPath(const std::string& path) {
  return SingleName(PacketWriter(PacketType::kRealpath, 0).String(path));
}

Result<std::string> Client::ReadLink(const std::string& path) {
  return SingleName(PacketWriter(PacketType::kReadlink, 0).String(path));
}

Result<Attrs> Client::Stat(const std::string& path) { return AttrsOf(PacketWriter(PacketType::kStat, 0).String(path)); }

Result<Attrs> Client::Lstat(const std::string& path) {
  return AttrsOf(PacketWriter(PacketType::kLstat, 0).String(path));
}

Result<std::vector<NameEntry>> Client::ReadDir(const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::string handle, HandleOf(Call(PacketWriter(PacketType::kOpendir, 0).String(path))));
  std::vector<NameEntry> entries;
  Error err;
  for (;;) {
    Reply r = Call(PacketWriter(PacketType::kReaddir, 0).String(handle));
    if (r.err || r.type == PacketType::kStatus) {
      err = StatusOf(r);
      if (CodeOf(err) == StatusCode::kEOF) err = Error();
      // EOF, the normal end of a listing, has just been cleared to nil as well; the code tells it
      // apart from an OK, which would leave the listing's end unclear.
      if (!err && !r.err && r.code == StatusCode::kOk) err = MakeProtocolError("READDIR answered OK");
      break;
    }
    if (r.type != PacketType::kName) {
      err = MakeProtocolError("expected names");
      break;
    }
    for (NameEntry& e : r.names) {
      if (e.name != "." && e.name != "..") entries.push_back(std::move(e));
    }
  }
  // The handle is closed after a failed read too. The read's error is reported ahead of the
  // close's.
  Error close_err = CloseHandle(handle);
  if (err) return err;
  if (close_err) return close_err;
  return entries;
}

Error Client::Mkdir(const std::string& path) {
  return StatusCall(PacketWriter(PacketType::kMkdir, 0).String(path).Attributes({}));
}

Error Client::Remove(const std::string& path) { return StatusCall(PacketWriter(PacketType::kRemove, 0).String(path)); }

Error Client::RemoveDirectory(const std::string& path) {
  return StatusCall(PacketWriter(PacketType::kRmdir, 0).String(path));
}

Error Client::Rename(const std::string& oldpath, const std::string& newpath) {
  return StatusCall(PacketWriter(PacketType::kRename, 0).String(oldpath).String(newpath));
}

Error Client::PosixRename(const std::string& oldpath, const std::string& newpath) {
  if (!HasExtension(kExtPosixRename)) return Errorf("sftp: %s not offered", kExtPosixRename);
  return StatusCall(PacketWriter(PacketType::kExtended, 0).String(kExtPosixRename).String(oldpath).String(newpath));
}

Result<FsStats> Client::StatVfs(const std::string& path) {
  if (!HasExtension(kExtStatVfs)) return Errorf("sftp: %s not offered", kExtStatVfs);
  Reply r = Call(PacketWriter(PacketType::kExtended, 0).String(kExtStatVfs).String(path));
  if (r.err || r.type == PacketType::kStatus) {
    Error err = StatusOf(r);
    return err ? err : MakeProtocolError("statvfs answered OK without its figures");
  }
  if (r.type != PacketType::kExtendedReply) return MakeProtocolError("expected a statvfs answer");
  Decoder d(r.data);
  FsStats s;
  // The list follows the order of the figures in the answer, so it must not be rearranged. Eleven
  // values of 8 bytes need 88 bytes, and the single check after the loop catches a shorter answer.
  for (uint64_t* f : {&s.block_size, &s.fragment_size, &s.blocks, &s.blocks_free, &s.blocks_avail, &s.files,
                      &s.files_free, &s.files_avail, &s.fsid, &s.flags, &s.name_max}) {
    *f = d.U64();
  }
  if (!d.ok()) return MakeProtocolError("short statvfs answer");
  return s;
}

// The target first, then the link: the order OpenSSH's server reads.
Error Client::Symlink(const std::string& target, const std::string& link) {
  return StatusCall(PacketWriter(PacketType::kSymlink, 0).String(target).String(link));
}

Result<std::unique_ptr<File>> Client::OpenFile(const std::string& path, uint32_t pflags, const Attrs& attrs) {
  HV_ASSIGN_OR_RETURN(std::string handle,
                      HandleOf(Call(PacketWriter(PacketType::kOpen, 0).String(path).U32(pflags).Attributes(attrs))));
  // The file shares ownership of the client, so an open file keeps it alive after the caller drops
  // its own pointer. This relies on Start having put the client in a shared_ptr.
  return std::unique_ptr<File>(new File(shared_from_this(), std::move(handle)));
}

Result<std::unique_ptr<File>> Client::Open(const std::string& path) { return OpenFile(path, kOpenRead); }

Result<std::unique_ptr<File>> Client::Create(const std::string& path) {
  return OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate);
}

}  // namespace halvern::sftp
