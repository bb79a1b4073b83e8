#include "corvcfg/dns.h"

#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;
using wire::kOmitZero;

constexpr auto kDNSRecordFields = wire::Fields(  //
    HV_WIRE_FIELD(DNSRecord, Name),              //
    HV_WIRE_FIELD(DNSRecord, Type, kOmitZero),   //
    HV_WIRE_FIELD(DNSRecord, Value));
HV_WIRE_DEFINE(DNSRecord, kDNSRecordFields)

constexpr auto kDNSConfigFields = wire::Fields(                 //
    HV_WIRE_FIELD(DNSConfig, Resolvers, kOmitEmpty),            //
    HV_WIRE_FIELD(DNSConfig, Routes, kOmitEmpty),               //
    HV_WIRE_FIELD(DNSConfig, FallbackResolvers, kOmitEmpty),    //
    HV_WIRE_FIELD(DNSConfig, Domains, kOmitEmpty),              //
    HV_WIRE_FIELD(DNSConfig, Proxied, kOmitZero),               //
    HV_WIRE_FIELD(DNSConfig, Nameservers, kOmitEmpty),          //
    HV_WIRE_FIELD(DNSConfig, CertDomains, kOmitEmpty),          //
    HV_WIRE_FIELD(DNSConfig, ExtraRecords, kOmitEmpty),         //
    HV_WIRE_FIELD(DNSConfig, ExitNodeFilteredSet, kOmitEmpty),  //
    HV_WIRE_FIELD(DNSConfig, TempCorpIssue13969, kOmitZero));
HV_WIRE_DEFINE(DNSConfig, kDNSConfigFields)

}  // namespace halvern::corvcfg
