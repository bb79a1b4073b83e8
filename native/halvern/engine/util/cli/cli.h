// File: util/cli/cli.h
//
// One command line for our programs: every flag with its help text and the
// default that --help shows, --help and --version, and usage errors that name
// the flag and end the program with status 2.
//
//   cli::Parser p("devnet-zuzu", "The local mesh's relay server.");
//   p.String("--state-dir", "DIR", "where the keys live", &f.state_dir).Required();
//   p.Int("--tls-port", "N", "TLS port (0: any)", &f.tls_port);
//   if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
//
// Values are given as "--flag value" or "--flag=value". A flag given twice
// keeps its last value unless it is Repeated().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvern::cli {

class Parser {
 public:
  // Reads one value; an error is reported after the flag's name.
  using ValueParser = std::function<Error(const std::string& value)>;

  Parser(std::string program, std::string about);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A flag with a value read by `parse`; `default_text` is what --help shows
  // as its default (empty: none).
  Parser& Value(const std::string& name, const std::string& value_name, const std::string& help,
                std::string default_text, ValueParser parse);
  // Typed values; the default shown is the pointee's value on entry.
  Parser& String(const std::string& name, const std::string& value_name, const std::string& help, std::string* out);
  // A decimal integer in [min, max].
  Parser& Int(const std::string& name, const std::string& value_name, const std::string& help, int64_t* out,
              int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  Parser& Int(const std::string& name, const std::string& value_name, const std::string& help, int* out,
              int min = INT32_MIN, int max = INT32_MAX);
  // Every value of a flag given any number of times, in order.
  Parser& Strings(const std::string& name, const std::string& value_name, const std::string& help,
                  std::vector<std::string>* out);
  // A flag without a value: sets *out to true.
  Parser& Flag(const std::string& name, const std::string& help, bool* out);
  // The arguments that are not flags, each read by `parse`; none when this
  // is not called.
  Parser& Arguments(const std::string& value_name, const std::string& help, ValueParser parse);

  // Modifiers of the flag added last.
  Parser& Required();
  Parser& Repeated();

  // Parses `args` (without the program name). Nothing when the program goes
  // on; otherwise its exit status and what it prints: the help or version on
  // standard output with status 0, a usage error on standard error with 2.
  struct Exit {
    int status = 0;
    std::string text;
  };
  std::optional<Exit> Parse(const std::vector<std::string>& args);
  // The same for main's arguments, printing the text; the exit status when
  // the program is to end.
  std::optional<int> Parse(int argc, char** argv);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::cli
