// File: host/texture/texture_registry.h
//
// `TextureRegistry`: the textures of one window, by id. It lives on the GUI
// thread, whose queue (host/channel/main_queue.h) it is given; sources are
// registered and unregistered there. Producers on any thread announce new
// pictures with `textureFrameAvailable`: the ids wait in the registry's own
// mutex-guarded set and the queue only wakes the GUI thread, which emits
// `frameAvailable` once for each id announced since it last did.
//
// `ManualTextureRegistry` runs over a queue that only the test drains, so
// its GUI loop stands still until `runPending`.
#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "base/mutex.h"
#include "host/channel/main_queue.h"
#include "host/texture/texture_source.h"

namespace velmora::texture {

class TextureRegistry : public QObject, public std::enable_shared_from_this<TextureRegistry> {
  Q_OBJECT

 public:
  // Made on the GUI thread. Whoever drops the last reference, the registry
  // is deleted on the GUI thread (a QObject must die on its own thread).
  static std::shared_ptr<TextureRegistry> New(std::shared_ptr<channel::MainQueue> gui);
  ~TextureRegistry() override;

  // The GUI thread's queue: registration and unregistration are posted here.
  channel::MainQueue& queue() const { return *gui_; }

  // GUI thread. A new id, at least 1, never reused within this registry.
  // The registry does not own the source: its owner keeps it alive while
  // it is registered (owners hold their registry, so the reverse would be a
  // cycle), and a source that went away shows nothing.
  virtual int64_t registerTexture(std::shared_ptr<TextureSource> source);
  // GUI thread. An unknown id is ignored.
  virtual void unregisterTexture(int64_t id);
  // GUI thread. The source under id, or null (also once it went away).
  std::shared_ptr<TextureSource> source(int64_t id) const;
  // GUI thread. How many textures are registered.
  size_t size() const { return sources_.size(); }

  // Any thread: id has a newer picture.
  void textureFrameAvailable(int64_t id);

 signals:
  // On the GUI thread, for a registered id.
  void frameAvailable(int64_t id);

 protected:
  explicit TextureRegistry(std::shared_ptr<channel::MainQueue> gui);

 private:
  void emitPending();

  const std::shared_ptr<channel::MainQueue> gui_;
  std::map<int64_t, std::weak_ptr<TextureSource>> sources_;  // GUI thread
  int64_t next_id_ = 1;                                        // GUI thread

  halvern::Mutex mu_;
  std::set<int64_t> pending_ HV_GUARDED_BY(mu_);
  bool drain_posted_ HV_GUARDED_BY(mu_) = false;
};

// A registry whose GUI thread is the thread that made it, running only what
// the test lets it run. It counts the calls that reach it.
class ManualTextureRegistry final : public TextureRegistry {
 public:
  static std::shared_ptr<ManualTextureRegistry> New();

  // Runs everything posted so far, and what that posts.
  void runPending() { manual_->RunPending(); }

  int64_t registerTexture(std::shared_ptr<TextureSource> source) override;
  void unregisterTexture(int64_t id) override;
  int registrations() const { return registrations_; }
  int unregistrations() const { return unregistrations_; }

 private:
  explicit ManualTextureRegistry(std::shared_ptr<channel::ManualMainQueue> q);

  const std::shared_ptr<channel::ManualMainQueue> manual_;
  int registrations_ = 0;
  int unregistrations_ = 0;
};

}  // namespace velmora::texture
