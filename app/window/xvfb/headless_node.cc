/*
 * Runs a program with no display in a given network namespace and talks to it in lines: commands
 * go in through a FIFO, answers come back from the file that takes its output. The start opens the
 * FIFO and the destructor closes it, which ends the program's input. Nothing ties an answer to its
 * command but its position in the output, so commands must go one at a time.
 */
#include "app/window/xvfb/headless_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/sprintf.h"
#include "devnettest/devnet.h"

namespace velmora::xvfb {

namespace devnettest = halvern::devnettest;
using halvern::Errorf;
using halvern::Result;

// Each start needs a `dir` without an `in` entry: mkfifo fails on an existing one.
Result<std::unique_ptr<HeadlessNode>> HeadlessNode::Start(const halvern::nstest::Namespace& ns,
                                                          const std::string& program, const std::string& dir,
                                                          const std::vector<std::string>& env) {
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/in";
  if (mkfifo(fifo.c_str(), 0600) != 0) return Errorf("mkfifo %s: %s", fifo, std::strerror(errno));
  // Held open for reading too, so that the node's open of it does not wait
  // for a writer.
  const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (input < 0) return Errorf("open %s: %s", fifo, std::strerror(errno));
  std::unique_ptr<HeadlessNode> node(new HeadlessNode(dir, input));
  // env reads what precedes the program as assignments, so `env` entries must be NAME=value; one
  // naming DISPLAY would set it again.
  std::vector<std::string> argv = {"env", "-u", "DISPLAY"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {program, "--no-ui", "--state-dir", dir + "/state"});
  HV_ASSIGN_OR_RETURN(node->process_,
                      halvern::nstest::Process::Start(devnettest::WithLog(ns, dir + "/log", argv),
                                                      {.stdin_path = fifo, .stdout_path = dir + "/out"}));
  return node;
}

// Close-on-exec in Start keeps this write end out of the child: an inherited copy would hold the
// FIFO open and the end of input would not come.
HeadlessNode::~HeadlessNode() {
  // The end of its input stops the engine; the kill is for one that hangs.
  if (input_ >= 0) close(input_);
  (void)process_.Wait(10);
  process_.Stop();
}

std::vector<std::string> HeadlessNode::Answers() const {
  std::vector<std::string> lines;
  std::istringstream out(devnettest::ReadFile(dir_ + "/out"));
  for (std::string line; std::getline(out, line);) {
    // Searching back from position 0 tests the prefix only: "frame 7" is dropped, "a frame 7"
    // stays.
    if (line.rfind("frame ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

Result<std::string> HeadlessNode::Ask(const std::string& command, std::chrono::seconds wait) {
  // Counted before the write, or a quick answer would pass for an old one and the wait would time
  // out. With 3 answers so far, the reply is answers[3].
  const size_t before = Answers().size();
  const std::string line = command + "\n";
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Errorf("cannot write to the node: %s", std::strerror(errno));
  }
  std::vector<std::string> answers;
  if (!devnettest::WaitUntil([&] { return (answers = Answers()).size() > before; }, wait)) {
    return Errorf("no answer to %q within %d s; its log: %s", command, static_cast<int>(wait.count()),
                  devnettest::ReadFile(dir_ + "/log"));
  }
  return answers[before];
}

}  // namespace velmora::xvfb
