// File: runtime/stackdump/stackdump.h
//
// Text dumps of thread stacks, for debugging a live process.
//
// AllThreads signals every thread of the process (each entry of
// /proc/self/task) with one reserved real-time signal, SIGRTMIN + 6. The
// handler only stores up to 64 return addresses into a slot prepared for its
// thread and never allocates; the addresses are named afterwards, outside the
// handler, once every thread answered or 1 s passed. A thread that blocks the
// signal, or is too busy to take it in time, shows "(no answer)".
//
// Each block starts with "task <tid> [<comm>]:" and has one line per frame;
// blocks are separated by an empty line. Frames are named through
// backtrace_symbols: functions the binary does not export show as addresses.
// One dump runs at a time.
#pragma once

#include <string>

namespace halvern::stackdump {

std::string AllThreads();
// The calling thread's block alone; sends no signal.
std::string CurrentThread();

}  // namespace halvern::stackdump
