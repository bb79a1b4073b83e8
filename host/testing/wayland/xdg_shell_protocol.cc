// The xdg-shell protocol's interface tables as wayland-scanner writes them,
// compiled as C++ so that the package keeps to one language. The client
// header comes first: its declarations give the tables C linkage (and make
// GCC note that the tables' hidden visibility comes after them).
#include "xdg-shell-client-protocol.h"

#pragma GCC diagnostic ignored "-Wattributes"
extern "C" {
#include "xdg-shell-protocol.c"
}
