#include "metrics/metricstest/metricstest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace halvern::metricstest {
namespace {

constexpr const char* kScript = R"(
import sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)
text = open(sys.argv[1], encoding='utf-8').read()
try:
    for fam in text_string_to_metric_families(text):
        print('# family', fam.name, fam.type)
        for s in fam.samples:
            labels = ','.join('%s=%r' % kv for kv in sorted(s.labels.items()))
            print(s.name, '{' + labels + '}', repr(float(s.value)))
except Exception as e:
    print('error:', e)
    sys.exit(1)
)";

}  // namespace

ParseResult ParseWithPrometheusClient(const std::string& text) {
  ParseResult res;
  if (access("/usr/bin/python3", X_OK) != 0) return res;
  char text_path[] = "/tmp/metricstest-XXXXXX";
  int fd = mkstemp(text_path);
  if (fd < 0) return res;
  close(fd);
  std::string script_path = std::string(text_path) + ".py";
  {
    std::ofstream(text_path, std::ios::binary) << text;
    std::ofstream(script_path, std::ios::binary) << kScript;
  }
  std::string cmd = "/usr/bin/python3 " + script_path + " " + text_path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) res.output.append(buf, n);
    int status = pclose(p);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    res.available = code != 3;
    res.ok = code == 0;
  }
  unlink(text_path);
  unlink(script_path.c_str());
  return res;
}

}  // namespace halvern::metricstest
