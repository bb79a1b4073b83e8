// File: app/window/xvfb/headless_node.h
//
// `velmora --no-ui` as a test's second node, in a network namespace of the
// test's own and asked line by line (host/runner/headless.h): each command
// is answered by the next line of its output that is not a frame report.
// It runs while its input stays open; going away closes the input, which
// stops its engine, and ends it by its process id.
//
//   auto b = HeadlessNode::Start(ns, VELMORA_PROGRAM, dir + "/b", {"SHELL=/bin/bash"});
//   (*b)->Ask("up " + controlUrl + " " + authKey + " nodeb");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/nstest/nstest.h"

namespace velmora::xvfb {

class HeadlessNode {
 public:
  // Its state, input, output and log go into dir; env entries (NAME=value)
  // are added to its environment, which has no $DISPLAY: its windows draw
  // offscreen.
  static halvern::Result<std::unique_ptr<HeadlessNode>> Start(const halvern::nstest::Namespace& ns,
                                                              const std::string& program, const std::string& dir,
                                                              const std::vector<std::string>& env);
  ~HeadlessNode();
  HeadlessNode(const HeadlessNode&) = delete;
  HeadlessNode& operator=(const HeadlessNode&) = delete;

  // The answer to one command; an error, with the node's log, when none
  // comes within `wait` (a hang guard).
  halvern::Result<std::string> Ask(const std::string& command, std::chrono::seconds wait = std::chrono::seconds(60));

 private:
  HeadlessNode(std::string dir, int input) : dir_(std::move(dir)), input_(input) {}
  // The lines of its output that answer commands.
  std::vector<std::string> Answers() const;

  const std::string dir_;
  int input_ = -1;
  halvern::nstest::Process process_;
};

}  // namespace velmora::xvfb
