/*
 * Creates a source's reader once under the lock, closes whichever of reader or store is in use,
 * and orders sources by scope.
 */
#include "util/syspolicy/source/source.h"

#include <algorithm>

namespace halvern::source {

Result<std::shared_ptr<Reader>> Source::GetReader() {
  MutexLock lk(mu_);
  if (!reader_) reader_ = Reader::New(store_, origin_);
  return *reader_;
}

int Source::Compare(const Source& other) const {
  // Narrower scopes have the greater kind, so a user source gives -1 against a device source and
  // sorts first.
  if (scope_.Kind() > other.scope_.Kind()) return -1;
  if (scope_.Kind() < other.scope_.Kind()) return 1;
  return 0;
}

Error Source::Close() {
  std::shared_ptr<Reader> reader;
  {
    MutexLock lk(mu_);
    if (reader_ && reader_->ok()) {
      reader = **reader_;
    } else {
      // Storing the error keeps a later GetReader from making a reader on the closed store.
      reader_ = ErrStoreClosed();
    }
  }
  if (reader) return reader->Close();
  if (auto* closable = dynamic_cast<Closable*>(store_.get())) return closable->Close();
  return Error();
}

void CloseAll(ReadableSources& sources) {
  for (ReadableSource& s : sources) s.session->Close();
  sources.clear();
}

void StableSort(ReadableSources& sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const ReadableSource& a, const ReadableSource& b) {
    return a.source->Compare(*b.source) < 0;
  });
}

}  // namespace halvern::source
