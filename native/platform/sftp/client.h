// File: platform/sftp/client.h
//
// An SFTP version 3 client on any byte stream, shared by any number of
// callers at once.
//
//   HV_ASSIGN_OR_RETURN(auto c, sftp::Client::Start(stream));
//   HV_ASSIGN_OR_RETURN(auto f, c->Open("/var/log/syslog"));
//   HV_ASSIGN_OR_RETURN(uint64_t n, f->CopyTo(sink));
//
// One reader task matches answers to requests by id; callers send under one
// mutex and wait for their own answer, with at most `max_inflight` requests
// outstanding over the whole client. A broken stream or a protocol error (an
// answer to an unknown id, a short or malformed packet, a length over the
// limit) fails every waiting and later call with that error and closes the
// stream. A refusal by the server is a StatusError (see errors.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/sftp/wire.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::sftp {

struct ClientOptions {
  // Requests outstanding at once, over all callers; also the depth of the
  // read and write pipelines of one transfer.
  int max_inflight = 64;
};

class File;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Exchanges INIT and VERSION, starts the reader task and, when the server
  // offers limits@openssh.com, asks its limits. Fails when the stream fails,
  // the server speaks another version, or no task can be started.
  static Result<std::shared_ptr<Client>> Start(std::shared_ptr<netio::Conn> stream, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the stream, fails waiting calls with "sftp: client closed" and
  // waits for the reader task. Not from within a Sink or Source of a copy.
  Error Close();

  bool HasExtension(std::string_view name) const;
  // Bytes per READ and per WRITE: the server's limits when it tells them,
  // kDefaultTransferSize otherwise.
  uint32_t read_size() const { return read_size_; }
  uint32_t write_size() const { return write_size_; }

  Result<std::string> RealPath(const std::string& path);
  Result<Attrs> Stat(const std::string& path);
  Result<Attrs> Lstat(const std::string& path);
  // Every entry of a folder but "." and "..", in the server's order.
  Result<std::vector<NameEntry>> ReadDir(const std::string& path);
  Result<std::string> ReadLink(const std::string& path);
  Error Mkdir(const std::string& path);
  // The folder and every missing parent; an existing folder is success.
  Error MkdirAll(const std::string& path);
  Error Remove(const std::string& path);
  Error RemoveDirectory(const std::string& path);
  // The path and, for a folder, everything below it. Links are removed,
  // never followed (each path is looked at with LSTAT). A missing path is
  // success.
  Error RemoveAll(const std::string& path);
  // Fails when newpath exists.
  Error Rename(const std::string& oldpath, const std::string& newpath);
  // Replaces newpath; "sftp: posix-rename@openssh.com not offered" when the
  // server lacks the extension.
  Error PosixRename(const std::string& oldpath, const std::string& newpath);
  // The file system that holds `path`; read_only() also when the server
  // will refuse changes in that folder. "sftp: statvfs@openssh.com not
  // offered" when the server lacks the extension.
  Result<FsStats> StatVfs(const std::string& path);
  // Makes `link` a symbolic link that points to `target`.
  Error Symlink(const std::string& target, const std::string& link);

  // For reading.
  Result<std::unique_ptr<File>> Open(const std::string& path);
  // For writing, created or truncated.
  Result<std::unique_ptr<File>> Create(const std::string& path);
  // With OPEN's flags (kOpenRead, ...) and the attributes of a new file.
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, uint32_t pflags, const Attrs& attrs = {});

 private:
  friend class File;

  // An answer as the reader task checked it.
  struct Reply {
    Error err;  // the client's failure; nothing else is set
    PacketType type = PacketType::kStatus;
    StatusCode code = StatusCode::kOk;  // STATUS
    std::string message;                // STATUS
    Bytes data;                         // HANDLE, DATA, EXTENDED_REPLY
    std::vector<NameEntry> names;       // NAME
    Attrs attrs;                        // ATTRS
  };
  using Pending = Chan<Reply>;

  Client(std::shared_ptr<netio::Conn> stream, ClientOptions options);
  Error Handshake();
  void ReadLoop();
  Error Deliver(Bytes& body) HV_EXCLUDES(mu_);
  // Fails the client with err once; later failures are dropped.
  void Fail(const Error& err) HV_EXCLUDES(mu_);

  // Sends a request built with id 0 (the id is filled in here) once fewer
  // than max_inflight are outstanding; its answer comes on the queue.
  Result<Pending> Send(PacketWriter& w) HV_EXCLUDES(mu_, write_mu_);
  static Reply Wait(Pending& p);
  Reply Call(PacketWriter& w);
  // The answer as a plain status (OK is nil), and the other expected forms.
  static Error StatusOf(const Reply& r);
  Result<std::string> HandleOf(const Reply& r);
  Result<std::string> SingleName(PacketWriter& w);
  Result<Attrs> AttrsOf(PacketWriter& w);
  Error StatusCall(PacketWriter& w);
  Error CloseHandle(const std::string& handle);

  const std::shared_ptr<netio::Conn> stream_;
  const ClientOptions options_;
  std::set<std::string, std::less<>> extensions_;
  uint32_t read_size_ = kDefaultTransferSize;
  uint32_t write_size_ = kDefaultTransferSize;

  Mutex mu_;
  CondVar slot_cv_;  // signalled when a request's answer arrives, or on failure
  std::map<uint32_t, Pending> pending_ HV_GUARDED_BY(mu_);
  uint32_t next_id_ HV_GUARDED_BY(mu_) = 1;
  Error err_ HV_GUARDED_BY(mu_);
  Mutex write_mu_;  // one request on the stream at a time
  Task reader_;
};

// An open remote file. Its calls may run from several tasks at once.
class File {
 public:
  // Receives the bytes of a copy in order; an error stops it.
  using Sink = std::function<Error(ByteView)>;
  // Fills the buffer's start and returns how much, 0 at the end.
  using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

  // Closes the handle when Close was not called.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads buf.size() bytes from `offset`, fewer only at the end of the file.
  Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t offset);
  Error WriteAt(ByteView data, uint64_t offset);
  Result<Attrs> Stat();
  Error Close();

  // The whole file from its start, with up to max_inflight reads of
  // read_size() in flight, handed to `sink` in order. The bytes copied.
  Result<uint64_t> CopyTo(const Sink& sink);
  // Everything `source` gives, written from offset 0 with up to
  // max_inflight writes in flight. The bytes copied.
  Result<uint64_t> CopyFrom(const Source& source);

 private:
  friend class Client;
  File(std::shared_ptr<Client> client, std::string handle) : client_(std::move(client)), handle_(std::move(handle)) {}
  Result<uint64_t> ReadRange(uint64_t offset, uint64_t limit, const Sink& sink);
  // The write pipeline: sends one WRITE, first waiting for the oldest when
  // max_inflight are outstanding; then waits for all.
  Error PushWrite(std::deque<Client::Pending>& writes, ByteView data, uint64_t offset);
  Error WaitWrite(std::deque<Client::Pending>& writes);
  Error DrainWrites(std::deque<Client::Pending>& writes);

  const std::shared_ptr<Client> client_;
  const std::string handle_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::sftp
