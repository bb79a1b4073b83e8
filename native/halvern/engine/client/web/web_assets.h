// File: client/web/web_assets.h
//
// The page assets compiled into the program from the folder "build", and
// the SHA-384 digest (base64) of the page's one inline script, computed
// when the program is built.
#pragma once

#include "util/rofs/rofs.h"

namespace halvern::web {

extern const char kInlineScriptSHA384[];
rofs::FSPtr BuildFS();

}  // namespace halvern::web
