// velmora over a fake bridge, for bench/ui_startup: the app's own start-up
// without the engine's.
#include <memory>

#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/runner/app_main.h"

int main(int argc, char** argv) {
  return velmora::runner::RunVelmora(argc, argv, std::make_shared<velmora::core::FakeBridgeLibrary>());
}
