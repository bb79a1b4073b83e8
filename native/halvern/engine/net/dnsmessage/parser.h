// File: net/dnsmessage/parser.h
//
// Parser: reads a message in order and only as far as asked, so a caller
// that wants the header and the first question decodes nothing else.
//
//   dnsmessage::Parser p;
//   HV_ASSIGN_OR_RETURN(dnsmessage::Header h, p.Start(bytes));
//   Result<dnsmessage::Question> q = p.Question();
//   if (!q.ok() && Is(q.error(), dnsmessage::ErrSectionDone())) ...  // no question
//
// Sections are read in wire order. Asking for a later section skips what is
// left of the earlier ones; asking for an earlier one fails. Each section
// call returns ErrSectionDone() once the section's count is exhausted. After
// a resource header, Body() decodes its body; asking for the next header
// skips an unread body.
//
// The parser keeps a reference to the bytes given to Start until Reset or
// the next Start; it is reusable and not safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "net/dnsmessage/message.h"

namespace halvern::dnsmessage {

class Parser {
 public:
  // Forgets any previous message and reads the header of `msg`.
  Result<dnsmessage::Header> Start(std::span<const uint8_t> msg);
  // Drops the reference to the message; Start must come next.
  void Reset();

  Result<dnsmessage::Question> Question();
  Error SkipAllQuestions();

  Result<ResourceHeader> AnswerHeader() { return NextHeader(Section::kAnswers); }
  Result<ResourceHeader> AuthorityHeader() { return NextHeader(Section::kAuthorities); }
  Result<ResourceHeader> AdditionalHeader() { return NextHeader(Section::kAdditionals); }

  // The body of the resource whose header was read last.
  Result<ResourceBody> Body();

  Result<Resource> Answer() { return NextResource(Section::kAnswers); }
  Result<Resource> Authority() { return NextResource(Section::kAuthorities); }
  Result<Resource> Additional() { return NextResource(Section::kAdditionals); }

 private:
  enum class Section { kNone, kQuestions, kAnswers, kAuthorities, kAdditionals };

  // Moves to `s`, skipping the rest of earlier sections.
  Error Enter(Section s);
  Error SkipResource();
  Result<ResourceHeader> NextHeader(Section s);
  Result<Resource> NextResource(Section s);

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  Section section_ = Section::kNone;
  uint16_t counts_[4] = {};  // questions, answers, authorities, additionals
  uint16_t index_ = 0;       // entries read in the current section
  // The header whose body is next, while it is unread.
  bool body_pending_ = false;
  ResourceHeader pending_;
};

}  // namespace halvern::dnsmessage
