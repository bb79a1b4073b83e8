/*
 * Serves one SFTP client over a connection: a handshake, then a loop that reads a packet, decodes
 * its type and id, runs the matching handler and writes its one reply before reading the next.
 * Handlers share a table of open files and folders, keyed by numbers that clients send back as
 * text. Those with arguments decode them all and check the decoder before they act. Reading goes
 * straight to the system, while changes by path go through the change gate, once the right to
 * write is confirmed. Ordinary failures become a status reply; a malformed request or a withdrawn
 * right also ends the session.
 */
#include "platform/sftp/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "base/sprintf.h"
#include "platform/sftp/change_gate.h"
#include "platform/sftp/listing.h"
#include "platform/sftp/packet_io.h"
#include "platform/sftp/path.h"
#include "platform/sftp/unique_fd.h"

namespace halvern::sftp {
namespace {

// Folds errno values into the few codes the protocol has. ENOTDIR and ELOOP join ENOENT because in
// each case the path leads to no file. A value without a case of its own, such as ENOSPC, becomes
// kFailure, for which StatusErrno adds the system's text.
StatusCode CodeFromErrno(int err) {
  switch (err) {
    case 0:
      return StatusCode::kOk;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return StatusCode::kNoSuchFile;
    case EPERM:
    case EACCES:
    case EROFS:
      return StatusCode::kPermissionDenied;
    case ENAMETOOLONG:
    case EINVAL:
      return StatusCode::kBadMessage;
    case ENOSYS:
    case EOPNOTSUPP:
      return StatusCode::kOpUnsupported;
    default:
      return StatusCode::kFailure;
  }
}

// closedir also closes the descriptor that fdopendir took over, so a folder handle needs no
// separate close.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An open file or folder of the session.
struct OpenHandle {
  // Members are destroyed in reverse order, so the descriptor is closed before its place in the
  // budget is free for another open.
  HandleLease lease;                    // declared first: given back last
  UniqueFd fd;                          // a file
  std::unique_ptr<DIR, DirCloser> dir;  // or a folder
  bool may_change = false;              // FSETSTAT allowed
};

// Set-user-ID, set-group-ID and sticky bits are never set for a caller.
mode_t PermissionBits(const Attrs& a, mode_t otherwise) {
  // The mask keeps the read, write and execute bits: 04755 becomes 0755. If the client sent no
  // permissions, the caller's default stands, 0666 for a file and 0777 for a folder.
  return (a.flags & kAttrPermissions) ? (a.permissions & 0777) : otherwise;
}

// The state of one client's session. The connection is held by reference and must outlive it.
// Handles that the client left open are closed when the table is destroyed with the session.
class Session {
 public:
  Session(netio::Conn& c, const ServerOptions& o, ChangeGate gate)
      : c_(c),
        working_dir_(o.working_dir),
        gate_(std::move(gate)),
        still_writable_(o.still_writable),
        connection_handles_(o.connection_handles) {}

  Error Run();

 private:
  // A request ends the session when it is malformed, or when the right
  // to change things went away.
  struct Reply {
    // Complete and ready to send; Run writes it even when the reply is fatal.
    Bytes packet;
    bool fatal = false;
    // Set together with `fatal`; it only selects the error that Run returns.
    bool withdrawn = false;
  };
  using Handler = Reply (Session::*)(uint32_t id, Decoder& d);

  Error Handshake();
  Reply Dispatch(PacketType type, uint32_t id, Decoder& d);
  Reply Extended(uint32_t id, Decoder& d);

  Reply Open(uint32_t id, Decoder& d);
  Reply Close(uint32_t id, Decoder& d);
  Reply Read(uint32_t id, Decoder& d);
  Reply Write(uint32_t id, Decoder& d);
  Reply Stat(uint32_t id, Decoder& d);
  Reply Lstat(uint32_t id, Decoder& d);
  Reply Fstat(uint32_t id, Decoder& d);
  Reply Setstat(uint32_t id, Decoder& d);
  Reply Fsetstat(uint32_t id, Decoder& d);
  Reply Opendir(uint32_t id, Decoder& d);
  Reply Readdir(uint32_t id, Decoder& d);
  Reply Remove(uint32_t id, Decoder& d);
  Reply Mkdir(uint32_t id, Decoder& d);
  Reply Rmdir(uint32_t id, Decoder& d);
  Reply Realpath(uint32_t id, Decoder& d);
  Reply Rename(uint32_t id, Decoder& d);
  Reply Readlink(uint32_t id, Decoder& d);
  Reply Symlink(uint32_t id, Decoder& d);
  Reply PosixRename(uint32_t id, Decoder& d);
  Reply Hardlink(uint32_t id, Decoder& d);
  Reply Fsync(uint32_t id, Decoder& d);
  Reply Limits(uint32_t id, Decoder& d);
  Reply StatVfs(uint32_t id, Decoder& d);

  static Reply Status(uint32_t id, StatusCode code, std::string_view message = {});
  static Reply StatusErrno(uint32_t id, int err);
  static Reply BadMessage(uint32_t id);
  static Reply Withdrawn(uint32_t id);
  // Without a callback the right is never withdrawn. It is asked again for each change, so a
  // withdrawal also stops writes on a handle that is already open.
  bool StillWritable() const { return !still_writable_ || still_writable_(); }
  static Reply AttrsReply(uint32_t id, const struct stat& st);
  Reply StatPath(uint32_t id, Decoder& d, bool follow);

  std::string Resolve(const std::string& path) const;
  // Takes one handle of every budget into *lease, or names the one spent.
  const char* TakeHandle(HandleLease* lease) const;
  Reply AddHandle(uint32_t id, OpenHandle h);
  static std::optional<uint32_t> HandleNumber(const std::string& handle);
  OpenHandle* FindHandle(const std::string& handle);

  netio::Conn& c_;
  const std::string working_dir_;
  const ChangeGate gate_;
  const std::function<bool()> still_writable_;
  const std::shared_ptr<ssh::Budget> connection_handles_;
  // Map nodes don't move, so a pointer from FindHandle survives the insertion or removal of other
  // handles.
  std::map<uint32_t, OpenHandle> handles_;
  uint32_t next_handle_ = 0;
  LongNamer namer_;
};

// An empty message is replaced by the code's standard text; "en" is the language tag that follows
// it in a STATUS packet. The flags keep their defaults, so a plain status leaves the session
// running.
Session::Reply Session::Status(uint32_t id, StatusCode code, std::string_view message) {
  if (message.empty()) message = StatusText(code);
  return {PacketWriter(PacketType::kStatus, id).U32(static_cast<uint32_t>(code)).String(message).String("en").Finish()};
}

// An `err` of 0 gives a kOk reply, so handlers can pass on the result of a gate call without
// testing it first.
Session::Reply Session::StatusErrno(uint32_t id, int err) {
  const StatusCode code = CodeFromErrno(err);
  // The generic codes say little; the system's text says what failed.
  if (code == StatusCode::kFailure) return Status(id, code, std::strerror(err));
  return Status(id, code);
}

Session::Reply Session::BadMessage(uint32_t id) {
  Reply r = Status(id, StatusCode::kBadMessage);
  r.fatal = true;
  return r;
}

// The client sees a plain permission refusal; the extra flag is for Run, which reports the reason
// to the caller of Serve.
Session::Reply Session::Withdrawn(uint32_t id) {
  Reply r = Status(id, StatusCode::kPermissionDenied);
  r.fatal = true;
  r.withdrawn = true;
  return r;
}

Session::Reply Session::AttrsReply(uint32_t id, const struct stat& st) {
  return {PacketWriter(PacketType::kAttrs, id).Attributes(AttrsFromStat(st)).Finish()};
}

// An absolute path ignores the working directory. A relative one is joined to it without cleaning,
// so ".." and links are left to the system. With no working directory set, relative paths stay
// relative to the process's own, and an empty one becomes ".".
std::string Session::Resolve(const std::string& path) const {
  if (path.empty()) return working_dir_.empty() ? "." : working_dir_;
  return JoinPath(working_dir_, path);
}

// Returns null once a handle is charged and *lease holds the charge, otherwise the text for the
// client. It must run before the file is opened, so that a spent budget costs no descriptor.
// Callers keep the lease inside the OpenHandle, so a later failure gives the charge back when that
// object is destroyed.
const char* Session::TakeHandle(HandleLease* lease) const {
  if (handles_.size() >= kMaxHandles) return "too many open handles";
  const std::shared_ptr<ssh::Budget>& budget = connection_handles_ ? connection_handles_ : ProcessHandleBudget();
  if (!budget->TryCharge(1)) {
    // If the connection's own budget still has room, the refusal came from elsewhere, hence the
    // broader text below.
    if (connection_handles_ && connection_handles_->held() >= connection_handles_->limit()) {
      return "too many open handles on this connection";
    }
    return "too many files open for this caller or on the server";
  }
  *lease = HandleLease(budget);
  return nullptr;
}

// Stores a handle whose lease is already charged and answers with its number in decimal, starting
// at "0". A closed number is not given out again until the counter wraps, so an old handle string
// doesn't soon come to name another file.
Session::Reply Session::AddHandle(uint32_t id, OpenHandle h) {
  // Numbers wrap after 2^32 opens; one still open is skipped.
  uint32_t n;
  // This ends because TakeHandle has kept the table below kMaxHandles entries, so some number is
  // free.
  do {
    n = next_handle_++;
  } while (handles_.contains(n));
  handles_.emplace(n, std::move(h));
  return {PacketWriter(PacketType::kHandle, id).String(std::to_string(n)).Finish()};
}

// strtoul alone would skip leading blanks and accept a sign, turning "-1" into a huge number, so
// the first character must be a digit. errno is cleared beforehand because strtoul leaves it alone
// on success. Where unsigned long has 64 bits, "4294967296" parses without overflow and is refused
// by the UINT32_MAX test.
std::optional<uint32_t> Session::HandleNumber(const std::string& handle) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(handle.c_str(), &end, 10);
  if (handle.empty() || handle[0] < '0' || handle[0] > '9' || *end != '\0' || errno != 0 || n > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// The pointer is valid until that handle is closed. Files and folders share one range of numbers,
// so a caller that needs one kind must check for it.
OpenHandle* Session::FindHandle(const std::string& handle) {
  const std::optional<uint32_t> n = HandleNumber(handle);
  auto it = n ? handles_.find(*n) : handles_.end();
  return it == handles_.end() ? nullptr : &it->second;
}

// INIT carries no request id, so it is handled here and not in the loop of Run. The client's
// version is read but not compared: the answer names kProtocolVersion whatever was asked for.
Error Session::Handshake() {
  Bytes body;
  HV_RETURN_IF_ERROR(ReadPacket(c_, kMaxPacket, &body));
  Decoder d(body);
  // The comma expression consumes the version first, so that the decoder's check covers it too.
  if (static_cast<PacketType>(d.U8()) != PacketType::kInit || (d.U32(), !d.ok())) {
    return Error::New("sftp: the session did not start with INIT");
  }
  PacketWriter w(PacketType::kVersion);
  w.U32(kProtocolVersion);
  // Extensions are announced as pairs of name and version. A name listed here needs an entry in
  // the table of Extended, or a client that relies on it is told the operation is unsupported.
  for (std::string_view ext : {kExtPosixRename, kExtHardlink, kExtFsync, kExtLimits}) w.String(ext).String("1");
  w.String(kExtStatVfs).String("2");
  return c_.Write(std::move(w).Finish()).error();
}

// Requests are answered one at a time, in the order they arrive. The result is free of error only
// when the stream ends between packets after the handshake.
Error Session::Run() {
  HV_RETURN_IF_ERROR(Handshake());
  // One buffer serves all requests and is overwritten by the next read, so nothing a handler
  // stores may point into it.
  Bytes body;
  for (;;) {
    Error err = ReadPacket(c_, kMaxPacket, &body);
    if (err) {
      if (Is(err, netio::ErrEOF())) return Error();
      // The rest of an oversized packet stays unread, so the next packet's start is lost and the
      // session has to end. The bytes kept in the error give the id, so the client can first be
      // told which request was refused.
      if (const auto* tl = As<PacketTooLong>(err)) {
        Decoder head(tl->head());
        head.U8();
        (void)c_.Write(BadMessage(head.U32()).packet);
      }
      return err;
    }
    Decoder d(body);
    const auto type = static_cast<PacketType>(d.U8());
    const uint32_t id = d.U32();
    // A packet too short for a type and an id has no id to answer, so 0 is sent.
    Reply r = d.ok() ? Dispatch(type, id, d) : BadMessage(0);
    // The session ends whether or not this last write succeeds, so its result is dropped and the
    // reason for the end is returned.
    if (r.fatal) {
      (void)c_.Write(r.packet);
      if (r.withdrawn) return Error::New("sftp: the right to change files was withdrawn");
      return Errorf("sftp: malformed request of type %d", static_cast<int>(type));
    }
    HV_RETURN_IF_ERROR(c_.Write(r.packet).error());
  }
}

// A type without an entry, a second INIT included, is answered as unsupported and the session goes
// on, because the packet's length still shows where the next one starts.
Session::Reply Session::Dispatch(PacketType type, uint32_t id, Decoder& d) {
  static const std::map<PacketType, Handler> handlers = {
      {PacketType::kOpen, &Session::Open},         {PacketType::kClose, &Session::Close},
      {PacketType::kRead, &Session::Read},         {PacketType::kWrite, &Session::Write},
      {PacketType::kLstat, &Session::Lstat},       {PacketType::kFstat, &Session::Fstat},
      {PacketType::kSetstat, &Session::Setstat},   {PacketType::kFsetstat, &Session::Fsetstat},
      {PacketType::kOpendir, &Session::Opendir},   {PacketType::kReaddir, &Session::Readdir},
      {PacketType::kRemove, &Session::Remove},     {PacketType::kMkdir, &Session::Mkdir},
      {PacketType::kRmdir, &Session::Rmdir},       {PacketType::kRealpath, &Session::Realpath},
      {PacketType::kStat, &Session::Stat},         {PacketType::kRename, &Session::Rename},
      {PacketType::kReadlink, &Session::Readlink}, {PacketType::kSymlink, &Session::Symlink},
      {PacketType::kExtended, &Session::Extended},
  };
  auto it = handlers.find(type);
  if (it == handlers.end()) return Status(id, StatusCode::kOpUnsupported);
  return (this->*(it->second))(id, d);
}

// A second lookup, by the name that opens the request. The decoder is passed on standing just
// after that name, so each handler decodes only its own fields.
Session::Reply Session::Extended(uint32_t id, Decoder& d) {
  static const std::map<std::string, Handler, std::less<>> extensions = {
      {std::string(kExtPosixRename), &Session::PosixRename},
      {std::string(kExtHardlink), &Session::Hardlink},
      {std::string(kExtFsync), &Session::Fsync},
      {std::string(kExtLimits), &Session::Limits},
      {std::string(kExtStatVfs), &Session::StatVfs},
  };
  const std::string name = d.String();
  if (!d.ok()) return BadMessage(id);
  auto it = extensions.find(name);
  if (it == extensions.end()) return Status(id, StatusCode::kOpUnsupported);
  return (this->*(it->second))(id, d);
}

// The order matters: the request is decoded in full, then the right to write and the handle budget
// are checked, and only then is the file opened. A refusal by one of these checks therefore leaves
// no file created or truncated.
Session::Reply Session::Open(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  const uint32_t pflags = d.U32();
  const Attrs a = d.Attributes();
  if (!d.ok()) return BadMessage(id);
  int flags = 0;
  // Reading alone needs no branch, since O_RDONLY is the 0 that `flags` starts with.
  if ((pflags & kOpenRead) && (pflags & kOpenWrite)) {
    flags = O_RDWR;
  } else if (pflags & kOpenWrite) {
    flags = O_WRONLY;
  }
  if (pflags & kOpenAppend) flags |= O_APPEND;
  if (pflags & kOpenCreate) flags |= O_CREAT;
  if (pflags & kOpenTruncate) flags |= O_TRUNC;
  if (pflags & kOpenExclusive) flags |= O_EXCL;
  const mode_t mode = PermissionBits(a, 0666);
  OpenHandle h;
  // Creating and truncating count as changes even without the write flag, so a request to read and
  // create also goes through the gate.
  const bool changes = (pflags & (kOpenWrite | kOpenAppend | kOpenCreate | kOpenTruncate)) != 0;
  if (changes && !StillWritable()) return Withdrawn(id);
  if (const char* full = TakeHandle(&h.lease)) return Status(id, StatusCode::kFailure, full);
  if (changes) {
    if (int err = gate_.Open(path, flags, mode, &h.fd)) return StatusErrno(id, err);
    h.may_change = true;
  } else {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; O_NOCTTY keeps a
    // terminal device from becoming its controlling terminal.
    const int fd = ::open(Resolve(path).c_str(), flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return StatusErrno(id, errno);
    h.fd = UniqueFd(fd);
    // This handle never passed the gate, so FSETSTAT may use it only when the gate restricts
    // nothing.
    h.may_change = gate_.unrestricted();
  }
  return AddHandle(id, std::move(h));
}

// Erasing the entry closes the file or folder and ends its lease. A second CLOSE of the same
// handle finds no entry and gets a failure, which doesn't end the session.
Session::Reply Session::Close(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  if (!d.ok()) return BadMessage(id);
  const std::optional<uint32_t> n = HandleNumber(handle);
  if (!n || handles_.erase(*n) == 0) return Status(id, StatusCode::kFailure, "invalid handle");
  return Status(id, StatusCode::kOk);
}

Session::Reply Session::Read(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  const uint64_t offset = d.U64();
  // The length is capped, not refused: a client that asks for more gets a shorter answer and has
  // to read on from there.
  const uint32_t len = std::min(d.U32(), kMaxReadWrite);
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr || !h->fd.valid()) return Status(id, StatusCode::kFailure, "invalid handle");
  // off_t is signed, so a larger offset would turn negative in the cast below. No file reaches
  // that far, which makes end of file the fitting answer.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return Status(id, StatusCode::kEOF);
  Bytes buf(len);
  ssize_t n;
  do {
    n = ::pread(h->fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return StatusErrno(id, errno);
  // A count of 0 means end of file, except when no bytes were asked for: that request gets an
  // empty DATA packet.
  if (n == 0 && len > 0) return Status(id, StatusCode::kEOF);
  return {PacketWriter(PacketType::kData, id).String(ByteView(buf).first(static_cast<size_t>(n))).Finish()};
}

Session::Reply Session::Write(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  const uint64_t offset = d.U64();
  const ByteView data = d.Bytes();
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr || !h->fd.valid()) return Status(id, StatusCode::kFailure, "invalid handle");
  if (!StillWritable()) return Withdrawn(id);
  // Subtracting from the limit avoids an overflow in offset + size. With 10 bytes of data the
  // highest offset accepted is INT64_MAX - 10, so the sum in the loop always fits.
  if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) return Status(id, StatusCode::kFailure, "offset");
  // O_APPEND makes pwrite append, whatever the offset.
  size_t done = 0;
  // pwrite may take only part of the data, so the loop goes on behind what was written. If a later
  // round fails, the client gets an error although the earlier bytes are already in the file.
  // Empty data skips the loop and is answered with kOk.
  while (done < data.size()) {
    const ssize_t n = ::pwrite(h->fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusErrno(id, errno);
    done += static_cast<size_t>(n);
  }
  return Status(id, StatusCode::kOk);
}

// With `follow` a link is described by its target, without it by the link itself; the rest is
// common to STAT and LSTAT.
Session::Reply Session::StatPath(uint32_t id, Decoder& d, bool follow) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  struct stat st;
  const std::string p = Resolve(path);
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return StatusErrno(id, errno);
  return AttrsReply(id, st);
}

Session::Reply Session::Stat(uint32_t id, Decoder& d) { return StatPath(id, d, true); }
Session::Reply Session::Lstat(uint32_t id, Decoder& d) { return StatPath(id, d, false); }

Session::Reply Session::Fstat(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr) return Status(id, StatusCode::kFailure, "invalid handle");
  struct stat st;
  // A folder handle leaves `fd` unset, so its descriptor is taken from the directory stream.
  if (::fstat(h->fd.valid() ? h->fd.get() : ::dirfd(h->dir.get()), &st) != 0) return StatusErrno(id, errno);
  return AttrsReply(id, st);
}

Session::Reply Session::Setstat(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  const Attrs a = d.Attributes();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  // The gate gets the path as the client sent it, unlike the reading handlers, which call Resolve
  // first. Serve has given the gate the same working directory.
  return StatusErrno(id, gate_.SetStat(path, a));
}

Session::Reply Session::Fsetstat(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  const Attrs a = d.Attributes();
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr) return Status(id, StatusCode::kFailure, "invalid handle");
  // Only a handle opened for a change (through the write policy) may
  // change the file: one opened for reading may lie anywhere.
  if (!h->may_change) return Status(id, StatusCode::kPermissionDenied);
  // Unlike the refusal just above, which concerns one handle, this one ends the session.
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, ApplyAttrs(h->fd.get(), a));
}

Session::Reply Session::Opendir(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  OpenHandle h;
  if (const char* full = TakeHandle(&h.lease)) return Status(id, StatusCode::kFailure, full);
  // O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder, which the client sees
  // as no such file.
  const int fd = ::open(Resolve(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return StatusErrno(id, errno);
  h.dir.reset(::fdopendir(fd));
  if (!h.dir) {
    // When fdopendir fails it has not taken over the descriptor, so it is closed by hand. errno is
    // saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return StatusErrno(id, err);
  }
  h.may_change = gate_.unrestricted();
  return AddHandle(id, std::move(h));
}

// Each call sends up to kReadDirBatch entries, and the directory stream keeps the place between
// calls. The client repeats the request until a call gathers no entry and answers kEOF.
Session::Reply Session::Readdir(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr || !h->dir) return Status(id, StatusCode::kFailure, "invalid handle");
  std::vector<NameEntry> names;
  const time_t now = ::time(nullptr);
  while (names.size() < kReadDirBatch) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(h->dir.get());
    if (e == nullptr) {
      // An error that comes after some entries doesn't discard them: they are sent, and the next
      // READDIR tries the folder again.
      if (errno != 0 && names.empty()) return StatusErrno(id, errno);
      break;
    }
    struct stat st;
    // An entry removed since the folder was read is left out.
    if (::fstatat(::dirfd(h->dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.push_back({e->d_name, namer_.Line(e->d_name, st, now), AttrsFromStat(st)});
  }
  if (names.empty()) return Status(id, StatusCode::kEOF);
  PacketWriter w(PacketType::kName, id);
  w.U32(static_cast<uint32_t>(names.size()));
  for (const NameEntry& n : names) w.Name(n);
  return {std::move(w).Finish()};
}

Session::Reply Session::Remove(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.Remove(path));
}

Session::Reply Session::Mkdir(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  const Attrs a = d.Attributes();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  // Only the permissions are taken from the attributes; a size or times sent along are decoded and
  // ignored.
  return StatusErrno(id, gate_.Mkdir(path, PermissionBits(a, 0777)));
}

Session::Reply Session::Rmdir(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.RemoveDir(path));
}

Session::Reply Session::Realpath(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  std::string abs = Resolve(path);
  // Without an absolute working directory the path is still relative here. The process's own
  // directory completes it, so that the fallback below also works from the root.
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return StatusErrno(id, errno);
    abs = JoinPath(cwd, abs);
  }
  // As OpenSSH does, a missing last element is allowed: clients ask for
  // the real path of a file they are about to create.
  std::string answer;
  char real[PATH_MAX];
  if (::realpath(abs.c_str(), real) != nullptr) {
    answer = real;
  } else {
    // errno is kept because the second realpath call may overwrite it, and the client should learn
    // why its own path failed, not why the parent did.
    const int err = errno;
    const std::string clean = CleanPath(abs);
    const std::string parent = DirName(clean);
    // Say /data is a link to /srv/d and /data/new.txt doesn't exist: the first call fails with
    // ENOENT, the parent resolves to /srv/d, and the answer is /srv/d/new.txt. If the parent is
    // missing too, the request fails. "/" has no last element to put back.
    if (err != ENOENT || clean == "/" || ::realpath(parent.c_str(), real) == nullptr) return StatusErrno(id, err);
    answer = JoinPath(real, clean.substr(clean.rfind('/') + 1));
  }
  return {PacketWriter(PacketType::kName, id).U32(1).Name({answer, answer, Attrs{}}).Finish()};
}

Session::Reply Session::Rename(uint32_t id, Decoder& d) {
  const std::string from = d.String();
  const std::string to = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.Rename(from, to, false));
}

// Differs from Rename only in the flag passed to the gate. The extension stands for the POSIX
// rename call, in which an existing target is replaced.
Session::Reply Session::PosixRename(uint32_t id, Decoder& d) {
  const std::string from = d.String();
  const std::string to = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.Rename(from, to, true));
}

Session::Reply Session::Hardlink(uint32_t id, Decoder& d) {
  const std::string from = d.String();
  const std::string to = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.Link(from, to));
}

Session::Reply Session::Readlink(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(Resolve(path).c_str(), buf, sizeof(buf));
  if (n < 0) return StatusErrno(id, errno);
  // readlink doesn't terminate its buffer, so the string is built from the returned length. The
  // target is sent as stored and may be relative to the link's own folder.
  const std::string target(buf, static_cast<size_t>(n));
  return {PacketWriter(PacketType::kName, id).U32(1).Name({target, target, Attrs{}}).Finish()};
}

// The target comes first, the link second: the order OpenSSH's client sends
// and its server reads, the reverse of the draft's.
Session::Reply Session::Symlink(uint32_t id, Decoder& d) {
  const std::string target = d.String();
  const std::string link = d.String();
  if (!d.ok()) return BadMessage(id);
  if (!StillWritable()) return Withdrawn(id);
  return StatusErrno(id, gate_.Symlink(target, link));
}

Session::Reply Session::Fsync(uint32_t id, Decoder& d) {
  const std::string handle = d.String();
  if (!d.ok()) return BadMessage(id);
  OpenHandle* h = FindHandle(handle);
  if (h == nullptr || !h->fd.valid()) return Status(id, StatusCode::kFailure, "invalid handle");
  // errno has a meaning only after a failed call, so success passes an explicit 0.
  return StatusErrno(id, ::fsync(h->fd.get()) == 0 ? 0 : errno);
}

// The four numbers are the largest packet, read and write, and the count of open handles. The
// budget is chosen as in TakeHandle, and the smaller of the two caps is sent, so the client isn't
// promised more than could be granted. Handles held elsewhere may still leave it fewer.
Session::Reply Session::Limits(uint32_t id, Decoder&) {
  const std::shared_ptr<ssh::Budget>& budget = connection_handles_ ? connection_handles_ : ProcessHandleBudget();
  return {PacketWriter(PacketType::kExtendedReply, id)
              .U64(kMaxPacket)
              .U64(kMaxReadWrite)
              .U64(kMaxReadWrite)
              .U64(std::min<uint64_t>(kMaxHandles, budget->least_limit()))
              .Finish()};
}

// The file system holding `path`, read-only also where this session may not
// make entries in the folder `path` names, so that a client learns before a
// change whether it would be refused. Each change is still decided alone.
Session::Reply Session::StatVfs(uint32_t id, Decoder& d) {
  const std::string path = d.String();
  if (!d.ok()) return BadMessage(id);
  struct statvfs st;
  if (::statvfs(Resolve(path).c_str(), &st) != 0) return StatusErrno(id, errno);
  uint64_t flags = 0;
  // Any one of three reasons is enough: a read-only mount, a folder closed by the write policy, or
  // a withdrawn right. This request changes nothing, so a withdrawn right only sets the flag and
  // the session goes on.
  if ((st.f_flag & ST_RDONLY) || !gate_.MayChangeIn(path) || !StillWritable()) flags |= kStatVfsReadOnly;
  if (st.f_flag & ST_NOSUID) flags |= kStatVfsNoSuid;
  // The fields carry no tags, so the client knows them by position alone; swapping two would still
  // decode, with wrong meanings.
  return {PacketWriter(PacketType::kExtendedReply, id)
              .U64(st.f_bsize)
              .U64(st.f_frsize)
              .U64(st.f_blocks)
              .U64(st.f_bfree)
              .U64(st.f_bavail)
              .U64(st.f_files)
              .U64(st.f_ffree)
              .U64(st.f_favail)
              .U64(st.f_fsid)
              .U64(flags)
              .U64(st.f_namemax)
              .Finish()};
}

}  // namespace

// Runs one session to its end on the calling thread. The gate is built first, so a write policy
// that can't be set up is reported before anything is read from the client.
Error Serve(netio::Conn& stream, const ServerOptions& options) {
  HV_ASSIGN_OR_RETURN(ChangeGate gate, ChangeGate::New(options.write, options.working_dir));
  Session s(stream, options, std::move(gate));
  return s.Run();
}

}  // namespace halvern::sftp
