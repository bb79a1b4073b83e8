/*
 * Makes one timeout error on first use and leaves it allocated, so references to it stay valid
 * through program exit.
 */
#include "app/util/with_timeout.h"

namespace velmora::util {

const halvern::Error& ErrTimedOut() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("timed out"));
  return err;
}

}  // namespace velmora::util
