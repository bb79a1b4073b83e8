/*
 * Keeps preferences as typed values in a map and mirrors them in a JSON file. Set and Remove
 * change the map first and then call Persist, whose Pending tells how the write went; reads are
 * answered from the map. In the file-backed store a writer thread saves a Snapshot of the whole
 * map for each batch of waiting callers. The base class's lock guards the map and the derived
 * class's lock its queue, and the two are not held together.
 */
#include "app/util/pref_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cstring>
#include <thread>

#include "app/util/json_strict.h"
#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"

namespace velmora::util {
namespace {

using halvern::Errorf;
using halvern::MutexLock;
using halvern::Result;
using Values = std::map<std::string, PrefValue, std::less<>>;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates dir (and missing parents) for this user alone; an existing
// directory of ours is narrowed to 0700, since the file holds resume tokens.
halvern::Error MakePrivateDir(const std::string& dir) {
  // The search starts at 1 to skip the root slash. For /a/b it makes /a, then finds no further
  // slash and makes /a/b itself.
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Errorf("creating %s: %s", prefix, std::strerror(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Errorf("reading %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir);
  if ((st.st_mode & 07777) != kDirMode && ::chmod(dir.c_str(), kDirMode) != 0) {
    return Errorf("narrowing %s to 0700: %s", dir, std::strerror(errno));
  }
  return {};
}

// The file's content; none when there is no file.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. Any other failure stops the open, since a store started
    // without the old values would replace them at its first write.
    if (errno == ENOENT) return std::optional<std::string>();
    return Errorf("opening %s: %s", path, std::strerror(errno));
  }
  std::string text;
  const int err = halvern::atomicfile::ReadToEnd(fd, text);
  ::close(fd);
  if (err != 0) return Errorf("reading %s: %s", path, std::strerror(err));
  return std::optional<std::string>(std::move(text));
}

std::optional<PrefValue> FromJson(const Json& v) {
  if (v.is_boolean()) return PrefValue(v.get<bool>());
  if (v.is_number_float()) return PrefValue(v.get<double>());
  if (v.is_number_integer()) {
    if (auto i = AsInt(v); i.ok()) return PrefValue(*i);
    return std::nullopt;
  }
  if (v.is_string()) return PrefValue(v.get<std::string>());
  if (v.is_array()) {
    std::vector<std::string> list;
    for (const Json& item : v) {
      // One item that is not a string rejects the whole list: ["a", 1] gives no value, while []
      // gives an empty list.
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return PrefValue(std::move(list));
  }
  return std::nullopt;
}

// Persists through one writer thread; changes queued during a write go out
// together in the next.
class FilePrefStore final : public PrefStore {
 public:
  FilePrefStore(std::string path, Values values)
      : PrefStore(std::move(values)), path_(std::move(path)), writer_([this] { WriterLoop(); }) {}

  ~FilePrefStore() override {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.SignalAll();
    // The writer drains waiting_ before it returns, so queued callers get their answer. Joining
    // here also keeps the base class's map alive for its last Snapshot.
    writer_.join();
  }

 private:
  Pending<Unit> Persist() override {
    Completer<Unit> complete;
    {
      MutexLock lock(mu_);
      waiting_.push_back(complete);
    }
    wake_.Signal();
    return complete.pending();
  }

  void WriterLoop() {
    for (;;) {
      std::vector<Completer<Unit>> batch;
      {
        MutexLock lock(mu_);
        while (waiting_.empty() && !stopping_) wake_.Wait(mu_);
        if (waiting_.empty()) return;  // stopping, with every write done
        // Taken before the Snapshot below: each caller in the batch changed the map before it
        // queued, so its change is in this write. A caller arriving later waits for the next
        // write, even if its value already went out with this one.
        batch.swap(waiting_);
      }
      const halvern::Error err = halvern::atomicfile::WriteFile(path_, EncodePrefs(Snapshot()), kFileMode);
      for (const auto& complete : batch) {
        // One write answers the whole batch. After a failure the values stay in the map, so the
        // next write carries them again.
        complete(err ? Result<Unit>(Errorf("saving preferences: %w", err)) : Result<Unit>(Unit()));
      }
    }
  }

  const std::string path_;
  halvern::Mutex mu_;
  halvern::CondVar wake_;
  std::vector<Completer<Unit>> waiting_ HV_GUARDED_BY(mu_);
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  std::thread writer_;  // last: starts once the members it uses exist
};

}  // namespace

std::string EncodePrefs(const Values& values) {
  Json doc = Json::object();
  for (const auto& [key, value] : values) {
    std::visit([&doc, &key = key](const auto& v) { doc[key] = v; }, value);
  }
  return DumpJson(doc);
}

Result<Values> DecodePrefs(std::string_view text) {
  HV_ASSIGN_OR_RETURN(const Json doc, ParseJson(text));
  if (!doc.is_object()) return Errorf("preferences are not a JSON object");
  Values values;
  for (const auto& [key, v] : doc.items()) {
    // A null, an object or a mixed list is skipped without failing the rest. Being absent from the
    // map, it is absent from the next write too.
    if (auto value = FromJson(v)) values.emplace(key, std::move(*value));
  }
  return values;
}

Result<std::shared_ptr<PrefStore>> PrefStore::OpenFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For /a/p.json this prepares /a; p.json and /p.json name no directory to create or narrow.
  if (slash != std::string::npos && slash > 0) HV_RETURN_IF_ERROR(MakePrivateDir(path.substr(0, slash)));
  HV_ASSIGN_OR_RETURN(const std::optional<std::string> text, ReadIfPresent(path));
  Values values;
  if (text) {
    Result<Values> decoded = DecodePrefs(*text);
    if (decoded.ok()) {
      values = std::move(*decoded);
    } else {
      // Kept for the user to look at; the next write would replace it.
      HV_RETURN_IF_ERROR(halvern::atomicfile::Rename(path, path + ".bad"));
    }
  }
  return std::shared_ptr<PrefStore>(std::make_shared<FilePrefStore>(path, std::move(values)));
}

Result<std::shared_ptr<PrefStore>> PrefStore::Shared() {
  static halvern::Mutex mu;
  static std::shared_ptr<PrefStore> shared;
  // Held across the opening, so that two first callers cannot end up with two stores and two
  // writers on one path. A failed open leaves shared null, and the next call tries again.
  MutexLock lock(mu);
  if (!shared) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty()) return Errorf("no configuration directory");
    HV_ASSIGN_OR_RETURN(shared, OpenFile(config.toStdString() + "/velmora/preferences.json"));
  }
  return shared;
}

template <typename T>
std::optional<T> PrefStore::Get(std::string_view key) const {
  MutexLock lock(mu_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Types are not converted: an integer 3 is not found by GetDouble, which answers nothing, as for
  // an absent key.
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<bool> PrefStore::GetBool(std::string_view key) const { return Get<bool>(key); }
std::optional<int64_t> PrefStore::GetInt(std::string_view key) const { return Get<int64_t>(key); }
std::optional<double> PrefStore::GetDouble(std::string_view key) const { return Get<double>(key); }
std::optional<std::string> PrefStore::GetString(std::string_view key) const { return Get<std::string>(key); }
std::optional<std::vector<std::string>> PrefStore::GetStringList(std::string_view key) const {
  return Get<std::vector<std::string>>(key);
}

bool PrefStore::Contains(std::string_view key) const {
  MutexLock lock(mu_);
  return values_.find(key) != values_.end();
}

Values PrefStore::Snapshot() const {
  MutexLock lock(mu_);
  return values_;
}

Pending<Unit> PrefStore::Set(std::string key, PrefValue value) {
  {
    MutexLock lock(mu_);
    values_.insert_or_assign(std::move(key), std::move(value));
  }
  return Persist();
}

Pending<Unit> PrefStore::Remove(std::string key) {
  {
    MutexLock lock(mu_);
    const auto it = values_.find(key);
    if (it != values_.end()) values_.erase(it);
  }
  // An absent key still leads to a write, so the caller gets a write's outcome either way.
  return Persist();
}

Pending<Unit> MemoryPrefStore::Persist() {
  ++writes_;
  // The attempt is counted, and the map already changed, even when the write is made to fail.
  if (fail_writes_) return Pending<Unit>::Ready(Errorf("saving preferences: writes fail in this test"));
  return Pending<Unit>::Ready(Unit());
}

}  // namespace velmora::util
