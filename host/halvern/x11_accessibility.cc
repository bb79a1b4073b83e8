#include "host/halvern/x11_accessibility.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QSettings>
#include <QString>

namespace velmora::core {

bool DisplayHasXTest() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool has = false;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    has = ext != nullptr && ext->present;
  }
  xcb_disconnect(c);
  return has;
}

namespace {

class QSettingsFlagStore final : public FlagStore {
 public:
  bool Get(const std::string& key) override { return settings_.value(QString::fromStdString(key), false).toBool(); }
  void Set(const std::string& key) override {
    settings_.setValue(QString::fromStdString(key), true);
    settings_.sync();
  }

 private:
  QSettings settings_;
};

}  // namespace

std::unique_ptr<FlagStore> NewQSettingsFlagStore() { return std::make_unique<QSettingsFlagStore>(); }

}  // namespace velmora::core
