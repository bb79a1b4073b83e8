// File: util/tasks/scrub.h
//
// Stack dumps with every hexadecimal number ("0x" and its digits) replaced
// by a neutral token of the same length, so a dump can leave the machine
// without its addresses. "0x0" stays; each other number becomes "v<n>%<value
// mod 8>" padded with "_", where n numbers the distinct values of the dump
// in order of first appearance; a number too large for 64 bits (or "0x"
// without digits) becomes "?" padded with "_". Where a number's last digit 0
// and a following "x" make another "0x", that one is scrubbed too, and a
// "0x0" that would leave it standing is not kept.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace halvern::tasks {

// Rewrites dump in place; its length never changes.
void Scrub(std::span<char> dump);

// Writes as much of a dump as fits into buf; returns the bytes written.
using DumpSource = std::function<size_t(std::span<char> buf)>;

// Reads src into a buffer of 1 KiB, doubled until the dump fits or the
// buffer holds 1 MiB (the dump is then cut there), and scrubs it.
std::string ScrubbedDump(const DumpSource& src);

// The stacks of every thread (all) or of the calling one, scrubbed.
std::string ScrubbedGoroutineDump(bool all);

}  // namespace halvern::tasks
