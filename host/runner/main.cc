// The Velmora app.
#include "host/runner/app_main.h"

int main(int argc, char** argv) { return velmora::runner::RunVelmora(argc, argv); }
