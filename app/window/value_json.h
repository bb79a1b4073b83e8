// File: app/window/value_json.h
//
// Channel values and JSON, for the window channels whose replies are either
// a map or the JSON text of one.
#pragma once

#include "app/util/json_strict.h"
#include "host/channel/value.h"

namespace velmora::window {

// Bytes become a list of numbers; a double that is whole stays a double.
util::Json ToJson(const channel::Value& v);
channel::Value FromJson(const util::Json& j);

}  // namespace velmora::window
