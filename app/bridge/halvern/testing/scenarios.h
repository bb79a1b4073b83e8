// File: app/bridge/halvern/testing/scenarios.h
//
// Scripted engines for screens and tests, each set up on a FakeChannelHost.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/bridge/halvern/testing/fake_channel_host.h"

namespace velmora::bridge::testing {

// What the app host answers when it cannot create its engine object. Like
// RunningNode, it sends a listening window the current status at once.
void NoBridge(FakeChannelHost& fake);

// A running node: status with addresses and DNS suffix, its self document
// and three peers (direct; shared from another account; offline with a
// last-seen time and hardware addresses).
void RunningNode(FakeChannelHost& fake);

// An in-memory tree of remote files behind the sftp methods. Uploads and
// downloads send two "sftpTransfers" events (half, then all) to every
// listening window before they answer; while `paused`, they stop after the
// first event and answer only when cancelled (cancelled true) or resumed.
class RemoteTree {
 public:
  struct Node {
    bool dir = false;
    int64_t size = 0;
    int64_t modUnix = 0;
  };
  std::map<std::string, Node> nodes;  // by absolute path; "/" is the root
  bool paused = false;
  // Answers the paused transfers as finished.
  void Resume(FakeChannelHost& fake);
};
std::shared_ptr<RemoteTree> RemoteFiles(FakeChannelHost& fake);

// Remote shells that echo what is written. meshExecOpen starts session 1, 2,
// ...; meshExecOpenV2 with a known resume token resumes that session after
// the given cursor (resumed true), with an unknown one starts afresh (reset
// true). Every session is resumable, its token "resume-<id>".
void Terminal(FakeChannelHost& fake);

// A viewer session: deskStreamConnect opens session 1 with texture 42;
// stats, cursor (the shape only for a knownId other than 7), file sends and
// a transfer poll that reports each sent file as done.
void DeskSession(FakeChannelHost& fake);
// The cursor event of a session, as the engine core sends it.
std::string CursorEvent(int64_t session, int64_t x, int64_t y);

}  // namespace velmora::bridge::testing
