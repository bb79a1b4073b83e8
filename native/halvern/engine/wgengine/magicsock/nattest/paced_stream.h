// File: wgengine/magicsock/nattest/paced_stream.h
//
// Test support (tests and benchmarks only): a TCP stream across a tunnel
// between two network namespaces that must survive path changes.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/nstest/nstest.h"

namespace halvern::magicsock::nattest {

// A TCP stream from one namespace to addr in another at about 320 KiB/s
// until Finish, with UDP datagrams beside it every 50 ms from a thread of
// their own, so that a path change shows at once however far TCP has backed
// off. Both ends record the byte count and SHA-256 of what they saw; the
// receiver takes one connection only. `tag` names the temporary files.
class PacedStream {
 public:
  PacedStream(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr,
              const std::string& tag);
  ~PacedStream();
  PacedStream(const PacedStream&) = delete;
  PacedStream& operator=(const PacedStream&) = delete;

  // Ends the stream; an error unless one connection carried every byte.
  Error Finish();

 private:
  std::string stop_, sent_, got_;
  Error err_;
  nstest::Process recv_, send_;
};

}  // namespace halvern::magicsock::nattest
