#!/bin/sh
# Usage: sum.sh <out> <checkout> <compiler> <header> <flags...>
# Writes what the compiler cache hashes in place of a precompiled header: the
# compiler, the flags and the preprocessed header. The precompiled header
# itself has other bytes after every build.
set -e
out="$1" checkout="$2" compiler="$3" header="$4"
shift 4
# The generated header's own pragma draws a warning when it is the main file.
"$compiler" -E -P -x c++-header "$@" "$header" -o "$out.i" 2>/dev/null
{
  "$compiler" --version
  # The flags name this checkout; the sum must not, or no clone shares it.
  echo "$@" | sed "s|$checkout||g"
  cat "$out.i"
} | sha256sum > "$out.tmp"
rm "$out.i"
mv "$out.tmp" "$out"
