/*
 * Checks an update the app has staged, unpacks it beside the running release and hands it to the
 * standalone updater. Begin runs Validate while the app waits for an answer. Validate works on an
 * unlinked root-owned copy of the archive and fills an Accepted with the running release, both
 * versions and a pidfd for the app. HandOver then runs on its own task, waits on that pidfd and
 * launches the updater, or removes the new folder and writes a failure result. The current link is
 * only read here.
 */
#include "helper/update/update_orchestrator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "helper/update/owned_fd.h"
#include "helper/update/standalone_updater.h"
#include "host/shared/tool_runner.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;
using halvern::Error;
using halvern::Result;

// A signature file of exactly 256 bytes is still read; one of 257 is refused as kNotValid.
constexpr size_t kMaxSignature = 256;
constexpr size_t kMaxReleaseInfo = 64 << 10;

// A regular file of uid, opened without following a final link.
OwnedFd OpenOwned(const std::string& path, uid_t uid, struct stat* st) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses. Type and owner
  // come from fstat on the open descriptor, so they describe the file that will be read even if
  // the path is changed meanwhile.
  OwnedFd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0 || fstat(f.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != uid) return OwnedFd();
  return f;
}

Result<std::string> ReadAll(int fd, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so out may briefly pass max by up to one 4096-byte chunk; exactly
    // max bytes is accepted.
    if (out.size() > max) return Error::New("too large");
  }
}

// Copies from into to (both at their starts), at most max bytes.
Error CopyFd(int from, int to, uint64_t max) {
  char buf[64 << 10];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the chunk is written, so the copy never grows past max.
    if (total > max) return Error::New("archive larger than allowed");
    // write may take only part of the chunk: if 40000 of 65536 bytes go out, the next round starts
    // at buf + 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error::New(std::strerror(errno));
      done += w;
    }
  }
  return fsync(to) == 0 ? Error() : Error::New("fsync failed");
}

std::string OwnReleaseDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // For /r/releases/1.0.2/bin/velmora-helper the first parent is bin and the second is
  // /r/releases/1.0.2. An unreadable link gives "", which Validate refuses as kTargetMismatch.
  return ec ? "" : exe.parent_path().parent_path().string();
}

std::string ReadSmallFile(const std::string& path) {
  OwnedFd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return "";
  return ReadAll(f.get(), kMaxReleaseInfo).value_or("");
}

// Whether the process behind pidfd has ended within limit.
bool AwaitExit(int pidfd, halvern::Duration limit) {
  // The deadline is fixed once, so a poll cut short by a signal resumes with the remainder: a 5 s
  // limit interrupted after 2 s polls for 3000 ms more. The clamp to 0 matters because poll takes
  // a negative timeout as no limit. A pidfd turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Error LaunchDetached(const std::vector<std::string>& argv, int n) {
  if (sd_booted() > 0) {
    // Pid and n keep unit names apart when one daemon launches more than once: pid 4321 gives
    // velmora-update-4321-1, then -2. The closing "--" stops systemd-run from reading the
    // updater's own flags as its options.
    std::vector<std::string> args = {"--unit=velmora-update-" + std::to_string(getpid()) + "-" + std::to_string(n),
                                     "--collect", "--quiet", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    const CapturedRun r = RunCaptured({"/usr/bin/systemd-run", args});
    if (r.exit != 0) return Error::New("systemd-run: " + r.output.value_or("failed"));
    return Error();
  }
  return SpawnDetached(argv);
}

UpdateOrchestrator::UpdateOrchestrator(OrchestratorOptions opts) : opts_(std::move(opts)) {}

UpdateOrchestrator::~UpdateOrchestrator() {
  std::vector<halvern::Task> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Moved out under the lock but joined without it: HandOver takes mu_ to count its launch, so
    // joining with mu_ held could deadlock. The join can last as long as app_exit_wait.
    tasks = std::move(handovers_);
  }
  for (halvern::Task& t : tasks) t.Join();
}

std::optional<std::string> UpdateOrchestrator::Begin(const std::string& staging, const UpdatePeer& peer) {
  Accepted a;
  // Held until Begin returns. HandOver takes only mu_, so a hand-over already waiting for its app
  // is not held up by a long validation.
  std::unique_lock<std::mutex> one_at_a_time(begin_mu_);
  if (std::optional<std::string> refused = Validate(staging, peer, a)) {
    UpdateLog(opts_.dirs, "update validation failed: " + *refused);
    if (opts_.log) opts_.log("update validation failed: " + *refused);
    // Validate may refuse after it has opened the pidfd, and Accepted does not close it by itself.
    if (a.pidfd >= 0) close(a.pidfd);
    return refused;
  }
  const std::string line = "staged " + a.next_name + " validated; app will exit, current=" + a.current_version;
  UpdateLog(opts_.dirs, line);
  if (opts_.log) opts_.log(line);
  std::lock_guard<std::mutex> l(mu_);
  // The lambda copies a, and with it the bare descriptor number. Once the task runs, HandOver owns
  // the pidfd; if no task starts, it is closed below and the release already unpacked is removed.
  Result<halvern::Task> t = halvern::TryGo("helper-update", [this, a, peer] { HandOver(a, peer); });
  if (!t.ok()) {
    close(a.pidfd);
    std::error_code ec;
    fs::remove_all(a.running.root + "/releases/" + a.next_name, ec);
    const std::string why = "Could not start the update hand-over: " + t.error().Message();
    UpdateLog(opts_.dirs, why);
    if (opts_.log) opts_.log(why);
    return why;
  }
  handovers_.push_back(std::move(*t));
  return std::nullopt;
}

std::optional<std::string> UpdateOrchestrator::Validate(const std::string& staging, const UpdatePeer& peer,
                                                        Accepted& out) {
  // 1. The peer's own archive and signature, neither reached through a link.
  struct stat st{};
  if (!staging.ends_with(".tar.zst")) return kNotValid;
  OwnedFd archive = OpenOwned(staging, peer.uid, &st);
  OwnedFd sig_file = archive.get() >= 0 ? OpenOwned(staging + ".sig", peer.uid, &st) : OwnedFd();
  if (archive.get() < 0 || sig_file.get() < 0) return kNotValid;
  const Result<std::string> signature = ReadAll(sig_file.get(), kMaxSignature);
  if (!signature.ok()) return kNotValid;
  // Clears the O_NONBLOCK that OpenOwned set, now that the file is known to be regular.
  fcntl(archive.get(), F_SETFL, 0);

  // 2-3. Only the release this helper runs from is replaced, and only in a
  // tree that no one but root can change.
  const std::string own = opts_.own_release_dir.empty() ? OwnReleaseDir() : opts_.own_release_dir;
  if (own.empty()) return kTargetMismatch;
  Result<ReleaseDir> running = CheckedReleaseDir(own);
  if (!running.ok()) {
    UpdateLog(opts_.dirs, running.error().Message());
    return kUnsafeLocation;
  }
  out.running = *running;

  // 4. The asker runs from that release; pinned so its pid cannot be reused.
  out.pidfd = static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0));
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec);
  if (out.pidfd < 0 || ec || !Inside(exe.string(), running->path())) return kAppOutside;

  // 7. Root checks its own copy, so what it installs is what it checked.
  const std::string updates = opts_.dirs.state_dir + "/updates";
  // The mkdir results are ignored because the folders usually exist already; a real failure shows
  // up as a failed open of the copy, and so as kCannotVerify.
  mkdir(opts_.dirs.state_dir.c_str(), 0700);
  mkdir(updates.c_str(), 0700);
  const std::string copy_path = updates + "/" + RandomSuffix() + ".tar.zst";
  OwnedFd copy(open(copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  unlink(copy_path.c_str());  // nothing else needs its name
  Result<std::string> key = ReadReleaseKey(opts_.release_key_path);
  if (!key.ok()) UpdateLog(opts_.dirs, key.error().Message());
  // CopyFd runs only if the copy is open and the key was read. Its Error counts as true on
  // failure, so an archive over max_bytes ends here too.
  if (copy.get() < 0 || !key.ok() || CopyFd(archive.get(), copy.get(), opts_.limits.max_bytes)) return kCannotVerify;
  archive.reset();
  const Verification v = VerifyRelease(copy.get(), *signature, *key);
  if (v.verdict != Verdict::kValid) {
    UpdateLog(opts_.dirs, "signature: " + v.why);
    return v.verdict == Verdict::kInvalid ? kBadSignature : kCannotVerify;
  }

  // 5-6. Same product, newer version.
  const Result<std::string> info_text = ReadMember(copy.get(), "velmora-release.json", kMaxReleaseInfo);
  const Result<ReleaseInfo> next = info_text.ok() ? ParseReleaseInfo(*info_text) : Result<ReleaseInfo>(info_text.error());
  const Result<ReleaseInfo> current = ParseReleaseInfo(ReadSmallFile(running->path() + "/velmora-release.json"));
  // A record that does not parse, staged or installed, gets the same refusal as a different id.
  if (!next.ok() || !current.ok() || next->id != current->id) return kIdMismatch;
  out.current_version = current->version;
  // With 1.0.2 running, 1.0.3 compares above 0 and passes; 1.0.2 gives 0 and 1.0.1 a negative
  // value, and both are refused.
  if (CompareDotted(next->version, current->version) <= 0) return kNotNewer;
  const std::string& name = next->version;
  // The version becomes a single path component under releases, so it may hold no slash. A leading
  // dot is refused as well, which keeps releases apart from the .partial- folders.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name[0] == '.') {
    return kNotValid;
  }

  // Unpacked under a name no release has, and renamed whole into place.
  const std::string releases = running->root + "/releases";
  const std::string partial = releases + "/.partial-" + name + "-" + RandomSuffix();
  if (mkdir(partial.c_str(), 0755) != 0) return kNotValid;
  OwnedFd dir(open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // An Error is true when it holds a failure, so "!unpacked" in the next steps means that all has
  // gone well so far.
  Error unpacked = dir.get() < 0 ? Error::New("partial folder") : UnpackRelease(copy.get(), dir.get(), opts_.limits);
  const std::string final_dir = releases + "/" + name;
  // Never over the release that current names, whichever helper runs.
  if (!unpacked && fs::read_symlink(running->root + "/current", ec) == fs::path("releases/" + name)) {
    unpacked = Error::New("releases/" + name + " is current");
  }
  if (!unpacked) {
    // rename cannot replace a folder that has contents, so the old one goes first. Source and
    // target share the releases folder, which makes the rename a single step.
    fs::remove_all(final_dir, ec);  // an earlier attempt that never became current
    if (rename(partial.c_str(), final_dir.c_str()) != 0) unpacked = Error::New(std::strerror(errno));
  }
  if (unpacked) {
    UpdateLog(opts_.dirs, "unpack: " + unpacked.Message());
    fs::remove_all(partial, ec);
    return kNotValid;
  }
  OwnedFd releases_fd(open(releases.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the renamed entry durable; a failure here does not undo the acceptance.
  if (releases_fd.get() >= 0) fsync(releases_fd.get());
  out.next_name = name;
  return std::nullopt;
}

void UpdateOrchestrator::HandOver(Accepted a, UpdatePeer peer) {
  OwnedFd pidfd(a.pidfd);
  const std::string next = a.running.root + "/releases/" + a.next_name;
  // Drops the unpacked release and records the version that stays, for example
  // {"error":"app-still-running","ok":false,"version":"1.0.2"}.
  const auto abandon = [&](const std::string& word) {
    std::error_code ec;
    fs::remove_all(next, ec);
    if (Error e = WriteResult(opts_.dirs, false, a.current_version, word)) UpdateLog(opts_.dirs, "could not write result");
  };
  if (!AwaitExit(pidfd.get(), opts_.app_exit_wait)) {
    UpdateLog(opts_.dirs, "app did not exit in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts_.app_exit_wait).count()) +
                              "s \u2014 aborting, nothing changed");
    return abandon("app-still-running");
  }
  UpdaterArgs args{.staging = next, .target = a.running.path(), .current_version = a.current_version,
                   .uid = peer.uid, .gid = peer.gid, .dirs = opts_.dirs, .systemctl = opts_.systemctl};
  // The updater is the running release's own helper binary, not the one just unpacked.
  const std::vector<std::string> argv = UpdaterCommand(a.running.path() + "/bin/velmora-helper", args);
  int n = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted under mu_ because hand-overs of several accepted updates can overlap.
    n = ++launches_;
  }
  const Error e = opts_.launch ? opts_.launch(argv) : LaunchDetached(argv, n);
  if (e) {
    UpdateLog(opts_.dirs, "could not launch standalone updater: " + e.Message());
    return abandon("updater-launch-failed");
  }
  UpdateLog(opts_.dirs, "standalone updater launched from " + argv[0]);
}

}  // namespace velmora::helper::update
