#include "halvern/bridge/deskstream_clipboard.h"

#include <memory>
#include <string>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/mesh_fs.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCtlClipboardFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlClipboard, t), HV_WIRE_FIELD(deskCtlClipboard, text, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlClipboard, img, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlClipboard, imgHash, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlClipboard, kDeskCtlClipboardFields)

}  // namespace halvern::bridge
