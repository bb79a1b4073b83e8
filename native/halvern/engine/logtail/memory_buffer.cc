/*
 * Queues log records in memory between writers and one reading task. A write that finds the queue
 * full fails and is counted; the next write that fits carries that count, and the reader turns it
 * into a notice line placed just before that record.
 */
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "logtail/buffer.h"
#include "runtime/chan.h"

namespace halvern::logtail {
namespace {

struct Entry {
  std::string msg;
  int dropped = 0;  // writes that failed just before this one
};

class MemoryBuffer final : public Buffer {
 public:
  explicit MemoryBuffer(size_t capacity) : pending_(capacity) {}

  // An empty view means nothing is queued. Any other view points into current_ and lasts only
  // until the next call.
  Result<std::string_view> TryReadLine() override {
    if (next_) {
      current_ = std::move(*next_);
      // A moved-from optional still holds a value, so without this reset the next call would
      // return a leftover string.
      next_.reset();
      return std::string_view(current_);
    }
    Entry e;
    if (!pending_.TryRecv(&e)) return std::string_view();
    if (e.dropped > 0) {
      current_ = Sprintf("----------- %d logs dropped ----------", e.dropped);
      next_ = std::move(e.msg);
      return std::string_view(current_);
    }
    current_ = std::move(e.msg);
    return std::string_view(current_);
  }

  Result<size_t> Write(std::string_view record) override {
    static const Error& full = *new Error(Error::New("logtail: buffer full"));
    // Held across the send so that the count an entry carries and its reset to 0 stay in step
    // between concurrent writers.
    MutexLock lock(drop_mu_);
    if (!pending_.TrySend(Entry{std::string(record), dropped_})) {
      ++dropped_;
      return full;
    }
    dropped_ = 0;
    return record.size();
  }

 private:
  Chan<Entry> pending_;
  Mutex drop_mu_;
  int dropped_ HV_GUARDED_BY(drop_mu_) = 0;
  // Reader side, owned by the one reading task.
  std::optional<std::string> next_;
  std::string current_;
};

}  // namespace

std::unique_ptr<Buffer> NewMemoryBuffer(size_t capacity) { return std::make_unique<MemoryBuffer>(capacity); }

}  // namespace halvern::logtail
