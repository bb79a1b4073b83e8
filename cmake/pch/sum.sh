#!/bin/sh
# Usage: sum.sh <out> <compiler> <header> <flags...>
# Writes what the compiler cache hashes in place of a precompiled header: the
# compiler, the flags and the preprocessed header. The precompiled header
# itself has other bytes after every build.
set -e
out="$1" compiler="$2" header="$3"
shift 3
# The generated header's own pragma draws a warning when it is the main file.
"$compiler" -E -P -x c++-header "$@" "$header" -o "$out.i" 2>/dev/null
{
  "$compiler" --version
  echo "$@"
  cat "$out.i"
} | sha256sum > "$out.tmp"
rm "$out.i"
mv "$out.tmp" "$out"
