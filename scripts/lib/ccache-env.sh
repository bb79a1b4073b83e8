# Sourced by the scripts that build: one compiler cache for every checkout.
# Paths are made relative to the repository root ($1) and the build directory
# is left out of the hash, so a fresh clone elsewhere (as CI makes) hits what
# an earlier checkout compiled.
export CCACHE_BASEDIR="$1"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
# Precompiled headers (cmake/Pch.cmake): the cache hashes each one's ".sum"
# file instead of its bytes, and takes a header made moments before.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_PCH_EXTSUM=1
