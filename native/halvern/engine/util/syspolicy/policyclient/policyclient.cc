/*
 * Supplies one no-policy client, created on first use and never destroyed.
 */
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::policyclient {

Client& Get() {
  static NoPolicyClient* client = new NoPolicyClient;
  return *client;
}

}  // namespace halvern::policyclient
