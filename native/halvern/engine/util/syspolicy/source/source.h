// File: util/syspolicy/source/source.h
//
// `Source`: a named policy store at one scope, with the reader made on first
// use. `ReadableSource` pairs a source with a reading session on its reader;
// the resultant policy keeps a list of them, narrower scopes first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/source/reader.h"
#include "util/syspolicy/source/store.h"

namespace halvern::source {

class Source {
 public:
  Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store)
      : name_(std::move(name)), scope_(std::move(scope)), store_(std::move(store)), origin_(scope_, name_) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& Name() const { return name_; }
  const setting::PolicyScope& Scope() const { return scope_; }
  const setting::Origin& Origin() const { return origin_; }
  // Made on the first call; later calls return the same reader or error.
  Result<std::shared_ptr<Reader>> GetReader() HV_EXCLUDES(mu_);
  // -1 when this source's scope is narrower than other's, +1 when broader.
  int Compare(const Source& other) const;
  // Closes the reader, or, when none was made, the store; the reader is
  // then never made.
  Error Close() HV_EXCLUDES(mu_);

 private:
  const std::string name_;
  const setting::PolicyScope scope_;
  const std::shared_ptr<Store> store_;
  const setting::Origin origin_;
  Mutex mu_;
  std::optional<Result<std::shared_ptr<Reader>>> reader_ HV_GUARDED_BY(mu_);
};

struct ReadableSource {
  std::shared_ptr<Source> source;
  std::shared_ptr<ReadingSession> session;
};
using ReadableSources = std::vector<ReadableSource>;

// Closes every session and empties the list.
void CloseAll(ReadableSources& sources);
// Narrower scopes first, keeping the order of equal ones.
void StableSort(ReadableSources& sources);

}  // namespace halvern::source
