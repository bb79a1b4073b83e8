# Sourced by the scripts that run the build's programs: `prog NAME` prints
# the path of the program NAME built in $bin, or nothing. The package's own
# build beneath it (deb/, made by the package test) holds programs of the
# same names built for an installed prefix, which do not run from there.
# Tests running beside it make and remove folders of their own in $bin: one
# gone mid-walk is no error.
prog() { find "$bin" -ignore_readdir_race -path "$bin/deb" -prune -o -name "$1" -type f -perm -u+x -print -quit; }
