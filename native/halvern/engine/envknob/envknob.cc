/*
 * Reads environment variables as typed values and keeps one process-wide registry of them.
 * Registering a name parses it once into a heap cell and hands back a closure that loads that cell
 * without locking; the direct lookups parse the environment anew on each call. Setenv is the path
 * by which registered cells change, and it updates the environment, the seen values and the cells
 * under one hold of the registry mutex. Text that does not parse ends the process through Die.
 */
#include "envknob/envknob.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "qvtime/duration.h"
#include "syncs/atomic_value.h"
#include "version/version.h"

namespace halvern::envknob {
namespace {

// Each kind has its own map, so one name can own a cell in several of them at once. Cells are
// never erased or replaced, which keeps the pointers held by readers valid.
struct Registry {
  Mutex mu;
  std::map<std::string, std::string> seen HV_GUARDED_BY(mu);
  // Cells live for the rest of the process; readers hold plain pointers.
  std::unordered_map<std::string, syncs::AtomicValue<std::string>*> strings HV_GUARDED_BY(mu);
  std::unordered_map<std::string, std::atomic<bool>*> bools HV_GUARDED_BY(mu);
  std::unordered_map<std::string, syncs::AtomicValue<opt::Bool>*> opt_bools HV_GUARDED_BY(mu);
  std::unordered_map<std::string, std::atomic<int64_t>*> durations HV_GUARDED_BY(mu);
  std::unordered_map<std::string, std::atomic<int64_t>*> ints HV_GUARDED_BY(mu);
};

// Never destroyed: readers and other static objects may use it at exit.
Registry& R() {
  // Built on first use, because registrations run during static initialisation and may come before
  // this file's own statics are set up.
  static Registry* r = new Registry;
  return *r;
}

std::string GetenvLocked(const std::string& name) HV_REQUIRES(R().mu) {
  // The text is copied while the mutex is held, since a later setenv may invalidate the pointer
  // from getenv.
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Empty text removes the name, so seen never holds an empty value.
void NoteLocked(const std::string& name, const std::string& value) HV_REQUIRES(R().mu) {
  if (value.empty()) {
    R().seen.erase(name);
  } else {
    R().seen[name] = value;
  }
}

// Callers hold the registry mutex here. _Exit runs no exit handlers or static destructors that
// might want it, and it need not flush streams, hence the explicit fflush.
[[noreturn]] void Die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Go's strconv.ParseBool spellings, exactly.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Empty text is fatal here, so callers must deal with it first.
bool MustBool(const std::string& name, const std::string& v) {
  bool b = false;
  if (!ParseBool(v, &b)) Die(Sprintf("invalid boolean environment variable %s value %q", name, v));
  return b;
}

opt::Bool MustOptBool(const std::string& name, const std::string& v) {
  if (v.empty()) return opt::Bool();
  return opt::NewBool(MustBool(name, v));
}

int64_t MustDuration(const std::string& name, const std::string& v) {
  if (v.empty()) return 0;
  Result<Duration> d = qvtime::ParseDuration(v);
  if (!d.ok()) Die(Sprintf("invalid duration environment variable %s value %q", name, v));
  // The bare count fits a std::atomic<int64_t>; the reader turns it back into a Duration.
  return d->count();
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base up to 36, so the caller's d >= base test rejects the character.
  return 99;
}

// Unsigned digits in base (2..36), at most max. Returns the error kind.
const char* ParseDigits(std::string_view s, int base, uint64_t max, uint64_t* out) {
  if (s.empty()) return "invalid syntax";
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return "invalid syntax";
    // Tests n * base + d > max without computing it, as that could wrap. With base 10, max 255 and
    // n = 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and is out
    // of range. The first half keeps max - d from wrapping when max is smaller than the digit.
    if (static_cast<uint64_t>(d) > max || n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;  // keep scanning: bad syntax wins, as in strconv
      continue;
    }
    n = n * base + d;
  }
  if (range) return "value out of range";
  *out = n;
  return nullptr;
}

Error ParseInt(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A negative number may reach 2^63 in magnitude, a positive one only 2^63 - 1. The sign is
  // applied in unsigned arithmetic below, so the lowest int64_t is formed without signed overflow.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t mag = 0;
  if (const char* kind = ParseDigits(digits, 10, limit, &mag)) {
    return Errorf("strconv.Atoi: parsing %q: %s", s, kind);
  }
  *out = neg ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
  return Error();
}

Error ParseUint(std::string_view s, int base, int bit_size, uint64_t* out) {
  const auto fail = [&](std::string_view kind) { return Errorf("strconv.ParseUint: parsing %q: %s", s, kind); };
  if (bit_size < 1 || bit_size > 64) return Errorf("strconv.ParseUint: parsing %q: invalid bit size %d", s, bit_size);
  std::string_view digits = s;
  // Base 0 takes the base from the prefix: "0x1F" becomes "1F" in base 16, or 31, and "017"
  // becomes "17" in base 8, or 15. A lone "0" stays decimal. With an explicit base no prefix is
  // removed, so "0x1F" in base 16 fails on the x.
  if (base == 0) {
    base = 10;
    if (digits.size() >= 2 && digits[0] == '0') {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
      if (p == 'x' || p == 'o' || p == 'b') {
        base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        digits.remove_prefix(2);
      } else {
        base = 8;
        digits.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Errorf("strconv.ParseUint: parsing %q: invalid base %d", s, base);
  }
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart. A bit_size of 8
  // gives 255.
  const uint64_t max = bit_size == 64 ? ~uint64_t{0} : (uint64_t{1} << bit_size) - 1;
  if (const char* kind = ParseDigits(digits, base, max, out)) return fail(kind);
  return Error();
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string upper(name);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view marker : {"AUTHKEY", "AUTH_KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "PRIVATE",
                                  "PRIVKEY", "API_KEY", "APIKEY", "CREDENTIAL"}) {
    // A marker counts anywhere in the name, so QV_TOKENIZER is treated as secret too.
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::function<std::string()> RegisterString(const std::string& name) {
  MutexLock lk(R().mu);
  // A new name gets a null pointer from operator[], which marks the first registration; later ones
  // skip the read and share the cell.
  auto& cell = R().strings[name];
  if (cell == nullptr) {
    cell = new syncs::AtomicValue<std::string>;
    const std::string v = GetenvLocked(name);
    if (!v.empty()) NoteLocked(name, v);
    cell->Store(v);
  }
  // The closure captures the cell's address and not the reference into the map, so reading it
  // never touches the map and needs no lock.
  auto* c = cell;
  return [c] { return c->Load(); };
}

std::function<bool()> RegisterBool(const std::string& name) {
  MutexLock lk(R().mu);
  auto& cell = R().bools[name];
  if (cell == nullptr) {
    const std::string v = GetenvLocked(name);
    const bool b = v.empty() ? false : MustBool(name, v);
    if (!v.empty()) NoteLocked(name, v);
    cell = new std::atomic<bool>(b);
  }
  auto* c = cell;
  // Relaxed order is enough, because the flag stands alone and publishes no other data.
  return [c] { return c->load(std::memory_order_relaxed); };
}

std::function<opt::Bool()> RegisterOptBool(const std::string& name) {
  MutexLock lk(R().mu);
  auto& cell = R().opt_bools[name];
  if (cell == nullptr) {
    const std::string v = GetenvLocked(name);
    opt::Bool b = MustOptBool(name, v);
    if (!v.empty()) NoteLocked(name, v);
    cell = new syncs::AtomicValue<opt::Bool>;
    cell->Store(std::move(b));
  }
  auto* c = cell;
  return [c] { return c->Load(); };
}

std::function<Duration()> RegisterDuration(const std::string& name) {
  MutexLock lk(R().mu);
  auto& cell = R().durations[name];
  if (cell == nullptr) {
    const std::string v = GetenvLocked(name);
    const int64_t d = MustDuration(name, v);
    if (!v.empty()) NoteLocked(name, v);
    cell = new std::atomic<int64_t>(d);
  }
  auto* c = cell;
  return [c] { return Duration(c->load(std::memory_order_relaxed)); };
}

std::function<int64_t()> RegisterInt(const std::string& name) {
  MutexLock lk(R().mu);
  auto& cell = R().ints[name];
  if (cell == nullptr) {
    const std::string v = GetenvLocked(name);
    int64_t n = 0;
    if (!v.empty()) {
      if (ParseInt(v, &n)) Die(Sprintf("invalid int environment variable %s value %q", name, v));
      NoteLocked(name, v);
    }
    cell = new std::atomic<int64_t>(n);
  }
  auto* c = cell;
  return [c] { return c->load(std::memory_order_relaxed); };
}

std::string String(const std::string& name) {
  MutexLock lk(R().mu);
  std::string v = GetenvLocked(name);
  // An empty result also forgets a value noted earlier.
  NoteLocked(name, v);
  return v;
}

bool boolOr(const std::string& name, bool def) {
  MutexLock lk(R().mu);
  const std::string v = GetenvLocked(name);
  NoteLocked(name, v);
  if (v.empty()) return def;
  const bool b = MustBool(name, v);
  // Replaces the raw text noted above with one spelling, so a variable set to T is logged as true.
  // The default is not recorded.
  NoteLocked(name, b ? "true" : "false");
  return b;
}

std::pair<bool, bool> LookupBool(const std::string& name) {
  MutexLock lk(R().mu);
  const std::string v = GetenvLocked(name);
  // A variable set to 0 gives {false, true}, which tells it apart from an absent one.
  if (v.empty()) return {false, false};
  return {MustBool(name, v), true};
}

std::pair<int64_t, bool> LookupInt(const std::string& name) {
  MutexLock lk(R().mu);
  const std::string v = GetenvLocked(name);
  // Returns before NoteLocked, so an earlier seen value stays, unlike in String.
  if (v.empty()) return {0, false};
  NoteLocked(name, v);
  int64_t n = 0;
  if (Error err = ParseInt(v, &n)) Die(Sprintf("invalid integer environment variable %s: %v", name, err));
  return {n, true};
}

std::pair<uint64_t, bool> LookupUintSized(const std::string& name, int base, int bit_size) {
  MutexLock lk(R().mu);
  const std::string v = GetenvLocked(name);
  if (v.empty()) return {0, false};
  NoteLocked(name, v);
  uint64_t n = 0;
  if (Error err = ParseUint(v, base, bit_size, &n)) {
    Die(Sprintf("invalid unsigned integer environment variable %s: %v", name, err));
  }
  return {n, true};
}

// Every kind registered under the name parses the value, so text that is bad for any one of them
// ends the process. Empty text resets a cell to what registration gives an empty variable.
void Setenv(const std::string& name, const std::string& value) {
  MutexLock lk(R().mu);
  ::setenv(name.c_str(), value.c_str(), 1);
  NoteLocked(name, value);
  if (auto it = R().strings.find(name); it != R().strings.end()) it->second->Store(value);
  if (auto it = R().bools.find(name); it != R().bools.end()) {
    it->second->store(value.empty() ? false : MustBool(name, value), std::memory_order_relaxed);
  }
  if (auto it = R().opt_bools.find(name); it != R().opt_bools.end()) it->second->Store(MustOptBool(name, value));
  if (auto it = R().durations.find(name); it != R().durations.end()) {
    it->second->store(MustDuration(name, value), std::memory_order_relaxed);
  }
}

std::string Getenv(const std::string& name) {
  MutexLock lk(R().mu);
  return GetenvLocked(name);
}

std::vector<std::pair<std::string, std::string>> CurrentForLog() {
  std::vector<std::pair<std::string, std::string>> out;
  MutexLock lk(R().mu);
  for (const auto& [name, value] : R().seen) {
    // Redaction happens only here; seen itself holds the plain text.
    out.emplace_back(name, IsSecretName(name) ? "<redacted>" : value);
  }
  return out;
}

namespace {
// Knobs of this package, registered when the program starts.
const std::function<opt::Bool()> crash_on_unexpected = RegisterOptBool("QV_DEBUG_CRASH_ON_UNEXPECTED");
// Registration parses at once, so malformed text ends the process during static initialisation.
const std::function<bool()> allow_remote_update = RegisterBool("QV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE");
}  // namespace

bool CrashOnUnexpected() {
  auto [v, ok] = crash_on_unexpected().Get();
  // An explicit false wins even on an unstable build.
  if (ok) return v;
  return version::IsUnstableBuild();
}

bool AllowsRemoteUpdate() { return allow_remote_update(); }

std::string IPCVersion() {
  // Read on each call and not through a cell, so a change made at any time takes effect.
  std::string v = String("QV_DEBUG_FAKE_IPC_VERSION");
  return v.empty() ? version::Long() : v;
}

}  // namespace halvern::envknob
