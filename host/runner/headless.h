// File: host/runner/headless.h
//
// `velmora --no-ui [--state-dir DIR]`: the app host without the UI
// application, for scripts and measurements. It keeps the same channel
// host, engine core, desk media and dispatcher as the app, and shows each
// window token's remote desktop in a window of its own (a TextureWidget
// sized to the picture) once a connect of that token answers a texture. The
// state directory is DIR, or the app's (from $XDG_DATA_HOME or $HOME).
//
// It reads line commands on standard input, one at a time, each answered by
// one line on standard output:
//   up URL KEY NAME           starts the engine ("up" on window 0)
//   call TOKEN METHOD [JSON]  the channel method on window TOKEN with the
//                             JSON value as its arguments
//   grab-window TOKEN PATH    saves window TOKEN's remote desktop as PNG
//   frames on|off             prints "frame <index> <CLOCK_MONOTONIC ns>"
//                             for every picture shown whose top carries a
//                             frame barcode (frame_barcode.h)
// A reply is printed as the method's text, as JSON for other values (bytes
// as {"bytes":N}), as {"error":CODE,"message":TEXT} for an error and
// {"error":"notImplemented"} for an unknown method. At the end of input the
// engine is stopped and the program exits.
#pragma once

namespace velmora::runner {

inline constexpr const char* kNoUiFlag = "--no-ui";

int RunHeadless(int argc, char** argv);

}  // namespace velmora::runner
