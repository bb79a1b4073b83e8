#include "host/texture/texture_registry.h"

#include <utility>
#include <vector>

#include "qvtime/clock.h"

namespace velmora::texture {

using halvern::MutexLock;

namespace {

// Deletes a registry on its GUI thread, wherever the last owner let go.
template <typename R>
std::shared_ptr<R> OnGuiThread(R* r) {
  return std::shared_ptr<R>(r, [](R* doomed) {
    channel::MainQueue& q = doomed->queue();
    if (q.IsMain()) {
      delete doomed;
    } else {
      q.Post([doomed] { delete doomed; });
    }
  });
}

}  // namespace

TextureRegistry::TextureRegistry(std::shared_ptr<channel::MainQueue> gui) : gui_(std::move(gui)) {}

TextureRegistry::~TextureRegistry() = default;

std::shared_ptr<TextureRegistry> TextureRegistry::New(std::shared_ptr<channel::MainQueue> gui) {
  return OnGuiThread(new TextureRegistry(std::move(gui)));
}

int64_t TextureRegistry::registerTexture(std::shared_ptr<TextureSource> source) {
  const int64_t id = next_id_++;
  sources_.emplace(id, source);
  return id;
}

void TextureRegistry::unregisterTexture(int64_t id) { sources_.erase(id); }

std::shared_ptr<TextureSource> TextureRegistry::source(int64_t id) const {
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second.lock();
}

void TextureRegistry::textureFrameAvailable(int64_t id) {
  {
    MutexLock l(mu_);
    pending_.insert(id);
    if (std::exchange(drain_posted_, true)) return;
  }
  gui_->Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->emitPending();
  });
}

void TextureRegistry::emitPending() {
  std::set<int64_t> ids;
  {
    MutexLock l(mu_);
    ids.swap(pending_);
    drain_posted_ = false;
  }
  for (int64_t id : ids) {
    if (sources_.count(id) != 0) emit frameAvailable(id);
  }
}

ManualTextureRegistry::ManualTextureRegistry(std::shared_ptr<channel::ManualMainQueue> q)
    : TextureRegistry(q), manual_(std::move(q)) {}

std::shared_ptr<ManualTextureRegistry> ManualTextureRegistry::New() {
  return OnGuiThread(
      new ManualTextureRegistry(channel::ManualMainQueue::New(std::make_shared<halvern::qvtime::StdClock>())));
}

int64_t ManualTextureRegistry::registerTexture(std::shared_ptr<TextureSource> source) {
  ++registrations_;
  return TextureRegistry::registerTexture(std::move(source));
}

void ManualTextureRegistry::unregisterTexture(int64_t id) {
  ++unregistrations_;
  TextureRegistry::unregisterTexture(id);
}

}  // namespace velmora::texture
