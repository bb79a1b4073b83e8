/*
 * Two statuses are equal when every compared field matches, Persist and NetMap by deep comparison;
 * two nulls match, but one null never does.
 */
#include "control/controlclient/client.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {

bool Equal(const Status* a, const Status* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Err == b->Err && a->URL == b->URL && a->LoggedIn == b->LoggedIn && a->InMapPoll == b->InMapPoll &&
         wire::DeepEqual(a->Persist.shared(), b->Persist.shared()) && wire::DeepEqual(a->NetMap, b->NetMap);
}

}  // namespace halvern::controlclient
