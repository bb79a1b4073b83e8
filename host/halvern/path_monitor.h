// File: host/halvern/path_monitor.h
//
// `PathMonitor`: the system's network path as the network watcher sees it:
// whether it is usable, and the interfaces it can use.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::core {

struct PathInterface {
  std::string name;
  std::string type;  // "wifi", "cellular", "wiredEthernet", "loopback" or "other"
};

struct NetworkPath {
  bool satisfied = false;  // a default route through a usable interface
  std::vector<PathInterface> interfaces;
};

// "name=type" of every interface, sorted and joined by ","; the same set of
// interfaces in another order gives the same text.
std::string PathSignature(const NetworkPath& path);

class PathMonitor {
 public:
  using Update = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // Delivers the current path, then every change, to update, from a thread
  // of the monitor.
  virtual void Start(Update update) = 0;
  // Once it returns, update is not called again. Start and Cancel are
  // called from one thread at a time.
  virtual void Cancel() = 0;
};

}  // namespace velmora::core
