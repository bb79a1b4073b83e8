// File: metrics/metricstest/metricstest.h
//
// Test support: reads a metrics page with the Prometheus project's own text
// parser (Debian's python3-prometheus-client), so tests can check that what
// the exporters write is accepted by a real consumer.
#pragma once

#include <string>

namespace halvern::metricstest {

struct ParseResult {
  // False when /usr/bin/python3 or its prometheus_client module is missing.
  bool available = false;
  // Whether the parser accepted the whole text.
  bool ok = false;
  // Accepted: one line per sample, "<name> <labels as a sorted dict> <value>",
  // after one "# family <name> <type>" line per family. Refused: the
  // parser's error.
  std::string output;
};

ParseResult ParseWithPrometheusClient(const std::string& text);

}  // namespace halvern::metricstest
