// File: net/portmapper/counters.h
//
// The port mapper's client metrics, published once per process on first use.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace halvern::portmapper {

using Counter = clientmetric::Metric*;

struct Counters {
  Counter pmp_sent, pcp_sent, upnp_sent, pxp_response;
  Counter pcp_ok, pcp_not_authorized, pcp_address_mismatch, pcp_unhandled_response_code;
  Counter pmp_ok, pmp_not_authorized, pmp_network_failure, pmp_out_of_resources, pmp_unhandled_response_code,
      pmp_unhandled_opcode;
  Counter upnp_response, upnp_response_alternate_port, upnp_ok, upnp_parse_err, upnp_updated_meta,
      upnp_select_legacy, upnp_select_single, upnp_select_multiple, upnp_select_external_public,
      upnp_select_external_private, upnp_select_up, upnp_select_none;
};

const Counters& GetCounters();

// The counter of one UPnP error code, made on first use.
Counter UPnPErrorsMetric(int code);

}  // namespace halvern::portmapper
