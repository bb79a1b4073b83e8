// File: feature/corvdrop/multipart.h
//
// A multipart/form-data reader over a streamed body: parts come one after
// another, each with its header and a body read straight from the stream.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"

namespace halvern::corvdrop {

// (media type in lower case, parameters with lower-case names).
Result<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(std::string_view v);

class multipartReader {
 public:
  multipartReader(std::shared_ptr<httpapi::Body> body, std::string boundary);

  class Part final : public httpapi::Body {
   public:
    Result<size_t> Read(std::span<uint8_t> buf) override;
    Error Close() override { return Error(); }
    const httpapi::Header& header() const { return header_; }
    // The "filename" parameter of Content-Disposition; empty when none.
    std::string FileName() const;

   private:
    friend class multipartReader;
    multipartReader* r_ = nullptr;
    httpapi::Header header_;
  };

  // The next part, or none after the closing delimiter. Skips what is left
  // of the previous part.
  Result<std::shared_ptr<Part>> NextPart();
  // For the fuzzer: the same over bytes held in memory.
  static std::unique_ptr<multipartReader> FromString(std::string data, std::string boundary);

 private:
  friend class Part;
  // Makes buf_ hold at least n bytes unless the stream ends first.
  Error fill(size_t n);
  Result<size_t> readPart(std::span<uint8_t> out);

  std::shared_ptr<httpapi::Body> body_;
  const std::string dashBoundary_;  // "--" boundary
  const std::string delim_;         // "\r\n--" boundary
  std::string buf_;
  bool eof_ = false;
  bool started_ = false;
  bool done_ = false;
  bool partDone_ = true;
  std::shared_ptr<Part> cur_;
};

}  // namespace halvern::corvdrop
