/*
 * Turns a caught exception into an error holding its text and a stack, and supplies the one error
 * shared by runs whose thread was ended from inside.
 */
#include "util/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

namespace halvern::singleflight {
namespace {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the handlers below learn the exception's type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// The stack of the calling task, one frame a line, without this function.
std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  // Frame 0 is this function, so the listing starts at 1.
  for (int i = 1; i < n; i++) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  // The names share one malloc'd block, so a single free releases them all.
  free(names);
  return out;
}

}  // namespace

Error MakePanicError(std::exception_ptr exception) {
  std::string value = ExceptionText(exception);
  return MakeError<PanicError>(std::move(value), StackText(), std::move(exception));
}

const Error& ErrGoexit() {
  // Never destroyed, so the reference stays valid during process exit.
  static const Error& e = *new Error(Error::New("singleflight: function ended its task without returning"));
  return e;
}

}  // namespace halvern::singleflight
