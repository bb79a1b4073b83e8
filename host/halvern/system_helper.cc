#include "host/halvern/system_helper.h"

#include "host/helper_client/helper_manager.h"

namespace velmora::core {
namespace {

class Shared final : public SystemHelper {
 public:
  int Status() override { return m().Status(); }
  halvern::Result<int> EnsureCurrentHelper() override { return m().EnsureCurrentHelper(); }
  halvern::Result<int> OpenTun(int64_t mtu) override { return m().OpenTun(mtu); }
  halvern::Error AssignAddress(const std::string& interface_name, const std::string& address,
                               int64_t prefix_len) override {
    return m().AssignAddress(interface_name, address, prefix_len);
  }
  halvern::Error AddCorvnetRoutes(const std::string& interface_name,
                                  const std::vector<std::string>& prefixes) override {
    return m().AddCorvnetRoutes(interface_name, prefixes);
  }
  halvern::Error AddExitNodeRoutes(const std::string& interface_name) override {
    return m().AddExitNodeRoutes(interface_name);
  }
  halvern::Error RemoveExitNodeRoutes(const std::string& interface_name) override {
    return m().RemoveExitNodeRoutes(interface_name);
  }
  halvern::Error ChownStateDir(const std::string& state_dir) override { return m().ChownStateDir(state_dir); }

 private:
  static helper::HelperManager& m() { return helper::HelperManager::Shared(); }
};

}  // namespace

std::shared_ptr<SystemHelper> SharedSystemHelper() { return std::make_shared<Shared>(); }

}  // namespace velmora::core
