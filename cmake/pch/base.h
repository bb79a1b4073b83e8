// The project's foundation headers that nearly every source includes, through
// one header or another: precompiled with the standard library
// (cmake/Pch.cmake). Only headers that change rarely belong here: a change to
// one recompiles everything.
#include "base/check.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "base/time.h"
