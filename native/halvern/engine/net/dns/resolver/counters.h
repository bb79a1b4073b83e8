// File: net/dns/resolver/counters.h
//
// The package's client counters, created in the client-metric registry
// once per process, in this order.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/clientmetric/clientmetric.h"

namespace halvern::resolver {

// One process-wide client counter.
class Counter {
 public:
  // Registration happens here, so constructing a Counter has a process-wide effect. Explicit, so
  // that a string does not turn into a new metric by accident.
  explicit Counter(std::string_view name) : m_(clientmetric::NewCounter(name)) {}
  // Not copyable: one object stands for one registered name.
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  void Add(int64_t n) { m_->Add(n); }
  // The value is shared by the whole process. A caller that wants the effect of one operation
  // reads it before and after and compares the difference.
  int64_t Value() const { return m_->Value(); }

 private:
  // Points at the metric that NewCounter returned; this class does not delete it.
  clientmetric::Metric* m_;
};

// Members are initialised in declaration order, which makes that order the order of registration.
// Moving a line therefore changes the registry order. Each member has the same name as its metric,
// and the two need to be changed together.
struct Counters {
  // In-network resolver.
  Counter dns_query_local{"dns_query_local"};
  Counter dns_query_local_error_closed{"dns_query_local_error_closed"};
  Counter dns_query_respond_error_no_question{"dns_query_respond_error_no_question"};
  Counter dns_query_respond_error_parse{"dns_query_respond_error_parse"};
  Counter dns_query_respond_error_not_fqdn{"dns_query_respond_error_not_fqdn"};
  Counter dns_query_magic_success_name{"dns_query_magic_success_name"};
  Counter dns_query_magic_success_reverse{"dns_query_magic_success_reverse"};
  Counter dns_exit_node_query{"dns_exit_node_query"};
  Counter dns_exit_node_error_name{"dns_exit_node_error_name"};
  Counter dns_exit_node_error_forward{"dns_exit_node_error_forward"};
  Counter dns_exit_node_error_resolvconf{"dns_exit_node_error_resolvconf"};
  // Forwarder.
  Counter dns_query_fwd{"dns_query_fwd"};
  Counter dns_query_fwd_drop_bonjour{"dns_query_fwd_drop_bonjour"};
  Counter dns_query_fwd_error_name{"dns_query_fwd_error_name"};
  Counter dns_query_fwd_error_no_upstream{"dns_query_fwd_error_no_upstream"};
  Counter dns_query_fwd_success{"dns_query_fwd_success"};
  Counter dns_query_fwd_error_context{"dns_query_fwd_error_context"};
  Counter dns_query_fwd_error_context_got_error{"dns_query_fwd_error_context_got_error"};
  Counter dns_query_fwd_error_type{"dns_query_fwd_error_type"};
  // For DNS over HTTPS this counts answers that arrive with the TC bit already set. It is added
  // before the answer is checked against the size the client can take.
  Counter dns_query_fwd_truncated{"dns_query_fwd_truncated"};
  Counter dns_query_fwd_udp{"dns_query_fwd_udp"};
  Counter dns_query_fwd_udp_wrote{"dns_query_fwd_udp_wrote"};
  Counter dns_query_fwd_udp_drop_src{"dns_query_fwd_udp_drop_src"};
  Counter dns_query_fwd_udp_error_write{"dns_query_fwd_udp_error_write"};
  Counter dns_query_fwd_udp_error_server{"dns_query_fwd_udp_error_server"};
  Counter dns_query_fwd_udp_error_refused{"dns_query_fwd_udp_error_refused"};
  Counter dns_query_fwd_udp_error_txid{"dns_query_fwd_udp_error_txid"};
  Counter dns_query_fwd_udp_error_read{"dns_query_fwd_udp_error_read"};
  Counter dns_query_fwd_udp_success{"dns_query_fwd_udp_success"};
  Counter dns_query_fwd_tcp{"dns_query_fwd_tcp"};
  Counter dns_query_fwd_tcp_wrote{"dns_query_fwd_tcp_wrote"};
  Counter dns_query_fwd_tcp_error_write{"dns_query_fwd_tcp_error_write"};
  Counter dns_query_fwd_tcp_error_server{"dns_query_fwd_tcp_error_server"};
  Counter dns_query_fwd_tcp_error_refused{"dns_query_fwd_tcp_error_refused"};
  Counter dns_query_fwd_tcp_error_txid{"dns_query_fwd_tcp_error_txid"};
  Counter dns_query_fwd_tcp_error_read{"dns_query_fwd_tcp_error_read"};
  Counter dns_query_fwd_tcp_success{"dns_query_fwd_tcp_success"};
  // Added once per sendDoH call, before the request is built, so it counts attempts and not
  // answers. The four error counters below each cover a different step, and one call adds to at
  // most one of them. An answer with a refused or server-failure code adds to none of them, so
  // attempts minus errors is not the number of successes.
  Counter dns_query_fwd_doh{"dns_query_fwd_doh"};
  // Any HTTP status other than 200, including other 2xx codes.
  Counter dns_query_fwd_doh_error_status{"dns_query_fwd_doh_error_status"};
  // A status of 200 whose Content-Type is not exactly the DNS message type. A parameter such as ";
  // charset=utf-8" is enough to count here.
  Counter dns_query_fwd_doh_error_content_type{"dns_query_fwd_doh_error_content_type"};
  // The round trip gave no response: a failed dial or handshake, for example, or the time limit
  // running out.
  Counter dns_query_fwd_doh_error_transport{"dns_query_fwd_doh_error_transport"};
  // The head was accepted, but reading the body failed or it exceeded the largest DNS message,
  // 65535 bytes.
  Counter dns_query_fwd_doh_error_body{"dns_query_fwd_doh_error_body"};
  // Local answers of the in-network resolver.
  Counter dns_resolve_local{"dns_resolve_local"};
  Counter dns_resolve_local_error_onion{"dns_resolve_local_error_onion"};
  Counter dns_resolve_local_error_missing{"dns_resolve_local_error_missing"};
  Counter dns_resolve_local_error_refused{"dns_resolve_local_error_refused"};
  Counter dns_resolve_local_ok_a{"dns_resolve_local_ok_a"};
  Counter dns_resolve_local_ok_aaaa{"dns_resolve_local_ok_aaaa"};
  Counter dns_resolve_local_ok_all{"dns_resolve_local_ok_all"};
  Counter dns_resolve_local_no_a{"dns_resolve_local_no_a"};
  Counter dns_resolve_local_no_aaaa{"dns_resolve_local_no_aaaa"};
  Counter dns_resolve_local_no_all{"dns_resolve_local_no_all"};
  Counter dns_resolve_local_not_impl_type{"dns_resolve_local_not_impl_type"};
  Counter dns_resolve_local_no_record_type{"dns_resolve_local_no_record_type"};
  Counter dns_reverse_miss_bonjour{"dns_reverse_miss_bonjour"};
  Counter dns_reverse_miss_other{"dns_reverse_miss_other"};

};

// The process's counters.
Counters& counters();

}  // namespace halvern::resolver
