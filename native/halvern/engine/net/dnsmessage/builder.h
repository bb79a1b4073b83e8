// File: net/dnsmessage/builder.h
//
// Builder: writes a message section by section, in wire order.
//
//   dnsmessage::Builder b(header, /*compress=*/false);
//   b.StartQuestions();
//   b.Question(q);
//   b.StartAnswers();
//   b.Resource(rh, dnsmessage::AResource{{100, 64, 0, 1}});
//   HV_ASSIGN_OR_RETURN(std::vector<uint8_t> msg, b.Finish());
//
// The first error sticks: every later call returns it and Finish returns it
// instead of a message, so a caller that checks only Finish never sends a
// partial message. With compression, names repeated exactly (same letter
// case) become pointers to their first occurrence; SRV targets and unknown
// bodies are never compressed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/dnsmessage/message.h"
#include "net/dnsmessage/name.h"

namespace halvern::dnsmessage {

class Builder {
 public:
  explicit Builder(const dnsmessage::Header& h, bool compress = false);

  Error StartQuestions() { return Start(Section::kQuestions); }
  Error StartAnswers() { return Start(Section::kAnswers); }
  Error StartAuthorities() { return Start(Section::kAuthorities); }
  Error StartAdditionals() { return Start(Section::kAdditionals); }

  Error Question(const dnsmessage::Question& q);
  // Appends a resource to the current section. The type written is the
  // body's (the header's for an UnknownResource); the length is computed.
  Error Resource(const ResourceHeader& h, const ResourceBody& body);

  // The finished message; the builder is spent afterwards.
  Result<std::vector<uint8_t>> Finish();

 private:
  enum class Section { kHeader, kQuestions, kAnswers, kAuthorities, kAdditionals, kDone };

  Error Start(Section s);
  Error Fail(Error err);
  Error AppendBody(const ResourceBody& body);
  // Counts one more entry of the current section.
  Error Count();

  std::vector<uint8_t> msg_;
  Section section_ = Section::kHeader;
  uint16_t counts_[4] = {};
  bool compress_;
  NameTable names_;
  Error err_;
};

}  // namespace halvern::dnsmessage
