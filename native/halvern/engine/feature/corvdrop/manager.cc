/*
 * Keeps the files that peers send: PutFile streams a body into a partial file, renames it into
 * place and records its sender, while other methods list, open and delete what is in the same
 * directory. A file's state shows in its name suffix, so the methods depend on one naming scheme.
 * In memory, a table of running transfers stops one sender's puts of the same name from
 * overlapping and holds off the deleter, and a count of claimed bytes keeps parallel puts from
 * spending the same free space. Errors from file operations pass through redactError on their way
 * to a caller.
 */
#include "feature/corvdrop/manager.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/netio/conn.h"
#include "types/wire/json.h"
#include "types/wire/record.h"
#include "util/rofs/rofs.h"

namespace halvern::corvdrop {

// Each of these errors is one object, made on first use and not freed, so references to it stay
// valid even during static destruction.
const Error& ErrNoCorvdrop() {
  static const Error& e = *new Error(Error::New("Corvdrop disabled; no storage directory"));
  return e;
}
const Error& ErrInvalidFileName() {
  static const Error& e = *new Error(Error::New("invalid filename"));
  return e;
}
const Error& ErrFileExists() {
  static const Error& e = *new Error(Error::New("file already exists"));
  return e;
}
const Error& ErrNotAccessible() {
  static const Error& e = *new Error(Error::New("Corvdrop folder not configured or accessible"));
  return e;
}
const Error& ErrNoSpace() {
  static const Error& e = *new Error(Error::New("insufficient storage"));
  return e;
}

namespace {

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool disableCorvdrop() {
  static const auto& knob = *new std::function<bool()>(envknob::RegisterBool("QV_DISABLE_CORVDROP"));
  return knob();
}

constexpr auto kBlockChecksumFields =
    wire::Fields(HV_WIRE_FIELD_AS(blockChecksum, Checksum, "checksum"), HV_WIRE_FIELD_AS(blockChecksum, Algorithm, "algo"),
                 HV_WIRE_FIELD_AS(blockChecksum, Size, "size"));
constexpr auto kWaitingFileFields = wire::Fields(HV_WIRE_FIELD(WaitingFile, Name), HV_WIRE_FIELD(WaitingFile, Size),
                                                 HV_WIRE_FIELD(WaitingFile, SenderID, wire::kOmitEmpty));

// A message carrying redacted paths around the error it came from.
class redactedError final : public ErrorImpl {
 public:
  redactedError(std::string msg, Error inner) : msg_(std::move(msg)), inner_(std::move(inner)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  std::string msg_;
  Error inner_;
};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty needle matches at each position, so the loop would not end.
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Visits err and what it wraps, depth first.
void walk(const Error& err, const std::function<void(const Error&)>& visit) {
  if (!err) return;
  visit(err);
  for (const Error& c : err.Unwrap()) walk(c, visit);
}

// A copy of err whose path and link errors carry redacted paths and whose
// other wrappers have the paths replaced in their texts; leaves without a
// path stay the same records, so Is still finds them.
Error rebuild(const Error& err, const std::vector<std::string>& paths) {
  if (!err) return err;
  if (auto* pe = dynamic_cast<const rofs::PathError*>(err.impl())) {
    return MakeError<rofs::PathError>(pe->Op, redactString(pe->Path), rebuild(pe->Err, paths));
  }
  if (auto* le = dynamic_cast<const rofs::LinkError*>(err.impl())) {
    return MakeError<rofs::LinkError>(le->Op, redactString(le->Old), redactString(le->New), rebuild(le->Err, paths));
  }
  std::vector<Error> causes = err.Unwrap();
  bool hasPath = false;
  walk(err, [&](const Error& e) {
    hasPath = hasPath || As<rofs::PathError>(e) || As<rofs::LinkError>(e);
  });
  if (!hasPath) return err;
  std::string msg = err.Message();
  // paths arrives longest first from redactError. With /a/b ahead of /a/b/c, the text /a/b/c would
  // become a redacted form followed by a readable /c.
  for (const std::string& p : paths) replaceAll(msg, p, redactString(p));
  std::vector<Error> rebuilt;
  for (const Error& c : causes) rebuilt.push_back(rebuild(c, paths));
  return MakeError<redactedError>(std::move(msg), rebuilt.size() == 1 ? rebuilt[0] : Error::Join(rebuilt));
}

}  // namespace

HV_WIRE_DEFINE(blockChecksum, kBlockChecksumFields)
HV_WIRE_DEFINE(WaitingFile, kWaitingFileFields)

std::string checksumHex::MarshalText() const { return HexEncode(std::span<const uint8_t>(sum)); }

Error checksumHex::UnmarshalText(std::string_view s) {
  if (s.size() != 64) return Errorf("invalid hex length: %d", s.size());
  for (size_t i = 0; i < 32; i++) {
    const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Errorf("invalid hex byte: %q", s.substr(2 * i, 2));
    // The digits 7f give 7 << 4 | 15, which is 127. A bad digit further on leaves earlier bytes
    // already overwritten, so sum is meaningful only when no error is returned.
    sum[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Error();
}

// The id keeps partials of different senders apart: a.txt from n5 is written as a.txt.n5.partial.
std::string partialSuffix(std::string_view id) {
  if (id.empty()) return ".partial";
  return "." + std::string(id) + ".partial";
}

// A received name with one of these endings would be taken for the store's own bookkeeping:
// x.deleted, for example, would hide x from listings.
Error validateBaseName(std::string_view name) {
  if (!validFileName(name) || endsWith(name, ".deleted") || endsWith(name, ".partial") ||
      endsWith(name, kSenderSuffix)) {
    return ErrInvalidFileName();
  }
  return Error();
}

// Equal texts give equal forms, so a file can be followed through the log without its name. The
// text a has Adler-32 0x00620062 and becomes redacted.620062, as %x drops leading zeros.
std::string redactString(std::string_view s) {
  const uLong a = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return Sprintf("redacted.%x", static_cast<uint64_t>(a));
}

Error redactError(const Error& err) {
  std::vector<std::string> paths;
  int others = 0;
  walk(err, [&](const Error& e) {
    if (auto* pe = dynamic_cast<const rofs::PathError*>(e.impl())) {
      paths.push_back(pe->Path);
    } else if (auto* le = dynamic_cast<const rofs::LinkError*>(e.impl())) {
      paths.push_back(le->Old);
      paths.push_back(le->New);
    } else {
      others++;
    }
  });
  if (paths.empty()) return err;
  // Longest first, so a path that contains another is replaced whole.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return rebuild(err, paths);
}

// One running transfer, shared by the put that fills it and by IncomingFiles, which copies it out.
// The fields above mu are set before the entry enters the table and stay fixed, so they need no
// lock.
struct manager::incomingFile {
  std::shared_ptr<qvtime::Clock> clock;
  Time started;
  int64_t size = -1;
  std::function<void()> sendFileNotify;
  Mutex mu;
  std::string partialPath HV_GUARDED_BY(mu);
  std::string finalPath HV_GUARDED_BY(mu);
  int64_t copied HV_GUARDED_BY(mu) = 0;
  bool done HV_GUARDED_BY(mu) = false;
  Time lastNotify HV_GUARDED_BY(mu);
  bool notified HV_GUARDED_BY(mu) = false;

  // Counts written bytes; tells watchers at most about once a second.
  void wrote(int64_t n) {
    bool notify = false;
    {
      MutexLock l(mu);
      copied += n;
      const Time now = clock->Now();
      // The first write notifies at once. After a notice at 0 s, writes at 0.4 s and 1.0 s stay
      // silent and one at 1.1 s notifies again.
      if (!notified || now.Sub(lastNotify) > kSecond) {
        notified = true;
        lastNotify = now;
        notify = true;
      }
    }
    // Called with mu released, because a callback that asks for IncomingFiles takes this mutex
    // again.
    if (notify) sendFileNotify();
  }
};

manager::manager(managerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Logf) opts_.Logf = logger::Logf([](std::string_view, logger::Args) {});
  if (!opts_.SendFileNotify) opts_.SendFileNotify = [] {};
  if (!opts_.Clock) opts_.Clock = std::make_shared<qvtime::StdClock>();
}

// Works in two steps, since the deleter's callback needs a weak_ptr, which exists only once the
// shared_ptr does. A strong pointer there would form a cycle, as the manager owns the deleter.
std::shared_ptr<manager> manager::New(managerOptions opts) {
  std::shared_ptr<manager> m(new manager(std::move(opts)));
  bool scan = false;
  if (m->opts_.State) {
    auto v = m->opts_.State->ReadState(std::string(kReceivedKey));
    scan = v.ok() && !v->empty();
  }
  std::weak_ptr<manager> weak = m;
  m->deleter_.Init({m->opts_.Logf, m->opts_.Clock, m->opts_.fileOps, scan,
                    [weak](const std::string& id, const std::string& name, const std::function<void()>& fn) {
                      auto self = weak.lock();
                      if (!self) return;
                      ReaderLock l(self->mu_);
                      // fn runs under the reader lock, so PutFile, which needs the writer lock,
                      // cannot register the same file until fn has returned. While a transfer is
                      // registered, fn is skipped.
                      if (!self->incomingFiles_.count({id, name})) fn();
                    }},
                   nullptr);
  return m;
}

// No strong reference is left by now, so the deleter's callback fails to lock and returns. After
// an earlier static Shutdown, the deleter is shut down a second time here.
manager::~manager() { deleter_.Shutdown(); }

void manager::Shutdown(manager* m) {
  if (m) m->deleter_.Shutdown();
}

Error manager::redactAndLogError(std::string_view op, const Error& err) {
  Error r = redactError(err);
  opts_.Logf("put %s error: %v", op, r);
  return r;
}

// Bytes of a put's declared length that it has not written yet; given back
// as they reach the disk and, for the rest, when the put ends.
class manager::spaceClaim {
 public:
  spaceClaim() = default;
  spaceClaim(manager* m, uint64_t bytes) : m_(m), left_(bytes) {}
  // The source is emptied so that its destructor gives nothing back; otherwise the same bytes
  // would be released twice.
  spaceClaim(spaceClaim&& o) noexcept : m_(std::exchange(o.m_, nullptr)), left_(std::exchange(o.left_, 0)) {}
  spaceClaim& operator=(spaceClaim&&) = delete;
  ~spaceClaim() { giveBack(left_); }

  // n more bytes are on disk, where the free space counts them.
  void Wrote(uint64_t n) { giveBack(std::min(n, left_)); }

 private:
  void giveBack(uint64_t n) {
    if (n == 0 || m_ == nullptr) return;
    left_ -= n;
    m_->releaseSpace(n);
  }

  manager* m_ = nullptr;
  uint64_t left_ = 0;
};

Result<manager::spaceClaim> manager::claimSpace(uint64_t need) {
  MutexLock l(spaceMu_);
  Result<uint64_t> avail = opts_.fileOps->AvailableBytes();
  if (!avail.ok()) return spaceClaim();
  const uint64_t free = *avail > claimedBytes_ ? *avail - claimedBytes_ : 0;
  // The first test keeps free - need from wrapping. With 10 GiB available, 3 GiB claimed and a 1
  // GiB reserve, 7 GiB are free: a put of 6 GiB leaves exactly the reserve and passes, one byte
  // more is refused.
  if (free < need || free - need < opts_.FreeReserve) return ErrNoSpace();
  claimedBytes_ += need;
  return spaceClaim(this, need);
}

void manager::releaseSpace(uint64_t n) {
  MutexLock l(spaceMu_);
  claimedBytes_ -= n;
}

// Registers the transfer, writes the body to the partial file from offset on, and renames the file
// only after it closed without error. length counts the bytes of this body, not those before
// offset; a negative length means unknown.
Result<int64_t> manager::PutFile(const std::string& id, const std::string& baseName, httpapi::Body& r, int64_t offset,
                                 int64_t length) {
  if (!opts_.fileOps || disableCorvdrop()) return ErrNoCorvdrop();
  if (validateBaseName(baseName)) return ErrInvalidFileName();
  const std::string partialName = baseName + partialSuffix(id);
  // A failed put hands its partial to the deleter; taking it back here lets a resume use it.
  deleter_.Remove(partialName);
  auto inFile = std::make_shared<incomingFile>();
  inFile->clock = opts_.Clock;
  inFile->started = opts_.Clock->Now();
  inFile->size = length;
  inFile->sendFileNotify = opts_.SendFileNotify;
  {
    WriterLock l(mu_);
    // emplace does not replace an entry, so a second put of the name by the same id stops here and
    // leaves the first untouched. Another id has its own key and partial file.
    if (!incomingFiles_.emplace(incomingFileKey{id, baseName}, inFile).second) return ErrFileExists();
  }
  // The work sits in a lambda so that each early return still reaches the erase below; a leftover
  // entry would answer later puts of the file with ErrFileExists.
  Result<int64_t> res = [&]() -> Result<int64_t> {
    if (opts_.State) {
      auto v = opts_.State->ReadState(std::string(kReceivedKey));
      if (!v.ok() || v->empty()) {
        // Stored before any file data, so the next New asks for a scan even if the process dies
        // mid-transfer. A failure here is logged and does not stop the put.
        if (Error err = opts_.State->WriteState(std::string(kReceivedKey), std::string_view("\x01", 1))) {
          opts_.Logf("WriteState error: %v", err);
        }
      }
    }
    // A put of unknown length looks at the free space as it goes (below).
    Result<spaceClaim> claim =
        length >= 0 ? claimSpace(static_cast<uint64_t>(length)) : Result<spaceClaim>(spaceClaim());
    if (!claim.ok()) return claim.error();
    auto w = opts_.fileOps->OpenWriter(partialName, offset, 0600);
    if (!w.ok()) return redactAndLogError("Create", w.error());
    std::unique_ptr<OSFile> f = std::move(w->first);
    if (opts_.DirectFileMode) {
      MutexLock l(inFile->mu);
      inFile->partialPath = w->second;
    }
    // Ends a put whose partial is already open. The partial stays on disk for a resume but is
    // handed to the deleter. f is null once closed, which prevents a second close, and an empty op
    // returns err without logging it.
    auto fail = [&](std::string_view op, const Error& err) -> Error {
      if (f) (void)f->Close();
      deleter_.Insert(partialName);
      return op.empty() ? err : redactAndLogError(op, err);
    };
    std::vector<uint8_t> buf(kBlockSize);
    int64_t copied = 0, nextSpaceCheck = kSpaceCheckInterval;
    for (;;) {
      Result<size_t> n = r.Read(buf);
      if (!n.ok()) {
        if (Is(n.error(), netio::ErrEOF())) break;
        return fail("Copy", n.error());
      }
      if (Error err = f->Write(std::span<const uint8_t>(buf.data(), *n))) return fail("Copy", err);
      copied += static_cast<int64_t>(*n);
      // These bytes now lower the available space by themselves; keeping them claimed would count
      // them twice.
      claim->Wrote(*n);
      inFile->wrote(static_cast<int64_t>(*n));
      // Checks fall due at 64 MiB, 128 MiB and so on. claimSpace(0) claims nothing and only tests
      // that the reserve is still free.
      if (length < 0 && copied >= nextSpaceCheck) {
        nextSpaceCheck += kSpaceCheckInterval;
        if (Result<spaceClaim> c = claimSpace(0); !c.ok()) return fail("", c.error());
      }
    }
    // A body that stops early can still end in ErrEOF. With 3 bytes copied against a length of 6,
    // the put fails here, before the partial could pass for a complete file.
    if (length >= 0 && copied != length) {
      return fail("Copy", Errorf("copied %d bytes; expected %d", copied, length));
    }
    Error cerr = f->Close();
    f.reset();
    if (cerr) return fail("Close", cerr);
    {
      MutexLock l(inFile->mu);
      inFile->done = true;
    }
    Result<std::string> finalPath = opts_.fileOps->Rename(w->second, baseName);
    if (!finalPath.ok()) return fail("Rename", finalPath.error());
    {
      MutexLock l(inFile->mu);
      inFile->finalPath = *finalPath;
    }
    // Counted after the rename, so when HasFilesWaiting sees the new count, the file is already in
    // place.
    totalReceived_.fetch_add(1);
    // The record follows the name Rename returned, not baseName, because readSender looks it up by
    // the name in the directory. /d/a.txt gives a.txt; a path without a slash is used whole.
    const size_t slash = finalPath->find_last_of('/');
    writeSender(finalPath->substr(slash == std::string::npos ? 0 : slash + 1), id);
    opts_.SendFileNotify();
    return offset + copied;
  }();
  {
    WriterLock l(mu_);
    incomingFiles_.erase({id, baseName});
  }
  if (!res.ok()) return res.error();
  return res;
}

void manager::writeSender(const std::string& baseName, const std::string& id) {
  if (id.empty()) return;
  auto w = opts_.fileOps->OpenWriter(baseName + std::string(kSenderSuffix), 0, 0600);
  if (!w.ok()) return;
  // n5 is recorded as 5, and an id without the leading n is kept whole. Reading id[0] relies on
  // the empty check above.
  const std::string_view rec = id[0] == 'n' ? std::string_view(id).substr(1) : std::string_view(id);
  (void)w->first->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()), rec.size()));
  (void)w->first->Close();
}

std::string manager::readSender(const std::string& baseName) {
  auto f = opts_.fileOps->OpenReader(baseName + std::string(kSenderSuffix));
  if (!f.ok()) return "";
  std::string out;
  uint8_t buf[256];
  for (;;) {
    Result<size_t> n = (*f)->Read(buf);
    // A record that fails partway counts as none, so a cut-off id is not reported.
    if (!n.ok()) return "";
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

Result<std::vector<std::string>> manager::PartialFiles(const std::string& id) {
  if (!opts_.fileOps) return ErrNoCorvdrop();
  auto names = opts_.fileOps->ListFiles();
  if (!names.ok()) return redactError(names.error());
  // An empty id gives .partial, which matches the partials of all senders.
  const std::string suffix = partialSuffix(id);
  std::vector<std::string> out;
  for (const std::string& n : *names) {
    if (endsWith(n, suffix)) out.push_back(n);
  }
  return out;
}

Result<std::pair<NextChecksumFunc, std::function<void()>>> manager::HashPartialFile(const std::string& id,
                                                                                  const std::string& baseName) {
  if (!opts_.fileOps) return ErrNoCorvdrop();
  auto f = opts_.fileOps->OpenReader(baseName + partialSuffix(id));
  if (!f.ok()) {
    if (Is(f.error(), rofs::ErrNotExist())) {
      // A missing partial is an ordinary answer: the first call reports the end, so the sender
      // finds nothing to skip.
      NextChecksumFunc end = []() -> Result<std::optional<blockChecksum>> { return std::optional<blockChecksum>(); };
      return std::make_pair(end, std::function<void()>([] {}));
    }
    return redactError(f.error());
  }
  // std::function needs copyable captures, and next and close work on one file, so ownership
  // becomes shared. close belongs after the last call to next.
  auto file = std::shared_ptr<OSFile>(std::move(*f));
  auto buf = std::make_shared<std::vector<uint8_t>>(kBlockSize);
  NextChecksumFunc next = [file, buf]() -> Result<std::optional<blockChecksum>> {
    size_t got = 0;
    // A read may return less than asked. Filling the block first keeps the boundaries at multiples
    // of 65536, so the hashes do not depend on how reads are split.
    while (got < buf->size()) {
      Result<size_t> n = file->Read(std::span<uint8_t>(buf->data() + got, buf->size() - got));
      if (!n.ok()) return redactError(n.error());
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) return std::optional<blockChecksum>();
    blockChecksum cs;
    unsigned int len = 0;
    EVP_Digest(buf->data(), got, cs.Checksum.sum.data(), &len, EVP_sha256(), nullptr);
    cs.Algorithm = std::string(kHashAlgorithm);
    cs.Size = static_cast<int64_t>(got);
    return std::optional<blockChecksum>(cs);
  };
  return std::make_pair(next, std::function<void()>([file] { (void)file->Close(); }));
}

bool manager::HasFilesWaiting() {
  if (!opts_.fileOps || opts_.DirectFileMode) return false;
  // Loaded before the listing: a file that lands meanwhile raises the count past received, and the
  // next call looks again.
  const int64_t received = totalReceived_.load();
  // emptySince_ is the received count at the latest listing that found nothing, so an unchanged
  // count saves reading the directory. It starts at -1 against a count of 0, which makes the first
  // call list.
  if (received == emptySince_.load()) return false;
  auto names = opts_.fileOps->ListFiles();
  if (!names.ok()) return false;
  for (const std::string& n : *names) {
    // Sender records outlive their files; on their own they are nothing
    // waiting.
    if (endsWith(n, ".deleted") || endsWith(n, ".partial") || endsWith(n, kSenderSuffix)) continue;
    // The binary search relies on ListFiles returning sorted names.
    if (std::binary_search(names->begin(), names->end(), n + ".deleted")) continue;
    return true;
  }
  // The value only moves up, so a slower call holding an older count cannot undo a newer one. When
  // the exchange fails, cur is reloaded and compared again.
  int64_t cur = emptySince_.load();
  while (cur < received && !emptySince_.compare_exchange_weak(cur, received)) {
  }
  return false;
}

Result<std::vector<WaitingFile>> manager::WaitingFiles() {
  if (!opts_.fileOps) return ErrNoCorvdrop();
  if (opts_.DirectFileMode) return std::vector<WaitingFile>{};
  auto names = opts_.fileOps->ListFiles();
  if (!names.ok()) return redactError(names.error());
  std::vector<WaitingFile> out;
  for (const std::string& n : *names) {
    if (endsWith(n, ".deleted") || endsWith(n, ".partial") || endsWith(n, kSenderSuffix)) continue;
    if (opts_.fileOps->Stat(n + ".deleted").ok()) continue;
    auto st = opts_.fileOps->Stat(n);
    // The file may have gone since the listing, so it is skipped and the rest are still returned.
    if (!st.ok()) continue;
    out.push_back({n, st->size, readSender(n)});
  }
  std::sort(out.begin(), out.end(), [](const WaitingFile& a, const WaitingFile& b) { return a.Name < b.Name; });
  return out;
}

Result<OpenedFile> manager::OpenFile(const std::string& name) {
  if (!opts_.fileOps) return ErrNoCorvdrop();
  if (opts_.DirectFileMode) return Error::New("opens not allowed in direct mode");
  if (opts_.fileOps->Stat(name + ".deleted").ok()) {
    return redactError(rofs::NewPathError("open", name, rofs::ErrNotExist()));
  }
  auto f = opts_.fileOps->OpenReader(name);
  if (!f.ok()) return redactError(f.error());
  auto st = opts_.fileOps->Stat(name);
  if (!st.ok()) {
    (void)(*f)->Close();
    return redactError(st.error());
  }
  return OpenedFile{std::move(*f), st->size};
}

Error manager::DeleteFile(const std::string& name) {
  if (!opts_.fileOps) return ErrNoCorvdrop();
  if (opts_.DirectFileMode) return Error::New("deletes not allowed in direct mode");
  Error err = opts_.fileOps->Remove(name);
  // A file that is already gone counts as deleted, so repeating a delete succeeds.
  if (err && !Is(err, rofs::ErrNotExist())) {
    err = redactError(err);
    opts_.Logf("peerapi: failed to DeleteFile: %v", err);
    return err;
  }
  // A record without its file would keep reporting files waiting.
  if (validateBaseName(name).ok()) (void)opts_.fileOps->Remove(name + std::string(kSenderSuffix));
  return Error();
}

std::vector<ipn::PartialFile> manager::IncomingFiles() {
  std::vector<ipn::PartialFile> out;
  {
    ReaderLock l(mu_);
    for (const auto& [key, f] : incomingFiles_) {
      // f->mu is taken inside mu_ here, so code that holds f->mu must not take mu_.
      MutexLock fl(f->mu);
      out.push_back({key.second, f->started, f->size, f->copied, f->partialPath, f->finalPath, f->done});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Started.Before(b.Started); });
  return out;
}

}  // namespace halvern::corvdrop
