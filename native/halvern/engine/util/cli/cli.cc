/*
 * Builds a command line on top of CLI11. Each adder registers an option whose values go to a
 * ValueParser or straight into the caller's variable, and remembers it as the one that later
 * modifiers change. Parse runs CLI11 and turns its exceptions into an exit status and a text.
 * Results are written through the caller's pointers during Parse, so those targets must outlive
 * the parser's use.
 */
#include "util/cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/sprintf.h"
#include "version/version.h"

namespace halvern::cli {

namespace {

// CLI11 2.1 lists unexpected arguments last first; the first one is the one
// to name.
std::string Describe(const CLI::App& app, const CLI::Error& e) {
  const std::vector<std::string> extra = app.remaining();
  // Errors other than leftover arguments keep CLI11's own wording.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr || extra.empty()) return e.what();
  if (extra.front().starts_with("-")) return "unknown flag " + extra.front();
  return "unexpected argument " + Quote(extra.front());
}

// A decimal integer in [min, max]; the type's own bounds go unsaid.
template <typename T>
Result<T> ParseInt(const std::string& v, T min, T max) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // refuse a good number.
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // For an empty string strtoll leaves end at the terminator, so without the first test "" would
  // read as 0. The test of *end refuses trailing text: base 10 stops at the x of "0x10". The range
  // is compared as long long before the cast, so a value too large for T is refused instead of
  // wrapping.
  if (!v.empty() && *end == '\0' && errno == 0 && n >= min && n <= max) return static_cast<T>(n);
  // A bound equal to the type's limit was most likely not chosen by the caller and is left out: -1
  // to 65535 names both ends, while 1 to INT32_MAX only says "at least 1".
  const bool low = min != std::numeric_limits<T>::min(), high = max != std::numeric_limits<T>::max();
  if (low && high) return Errorf("want a whole number from %d to %d, got %q", min, max, v);
  if (low) return Errorf("want a whole number of at least %d, got %q", min, v);
  if (high) return Errorf("want a whole number of at most %d, got %q", max, v);
  return Errorf("want a whole number, got %q", v);
}

template <typename T>
Parser::ValueParser IntReader(T* out, T min, T max) {
  return [out, min, max](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(*out, ParseInt(v, min, max));
    return Error();
  };
}

// Hands the values CLI11 collected (only the last one unless the option is
// Repeated()) to `parse` in the order given; the first error names `name`.
CLI::callback_t Taker(const std::string& name, Parser::ValueParser parse) {
  return [name, parse = std::move(parse)](const CLI::results_t& values) {
    for (const std::string& v : values) {
      // CLI11's ValidationError is a ParseError, so it reaches the catch in Parser::Parse. Values
      // before the failing one have already been handed to `parse`, and what it stored stays.
      if (Error err = parse(v)) throw CLI::ValidationError(name, err.Message());
    }
    // True tells CLI11 that the conversion succeeded.
    return true;
  };
}

}  // namespace

struct Parser::Impl {
  std::string program;
  CLI::App app;
  // The option that Required() and Repeated() act on; null until the first one is added, so an
  // adder must come before them.
  CLI::Option* last = nullptr;

  Impl(std::string program_name, std::string about) : program(std::move(program_name)), app(std::move(about)) {
    // Parse passes no program name to CLI11, so the help text needs it set here.
    app.name(program);
    app.set_version_flag("--version", program + " " + version::Long());
    app.get_formatter()->column_width(34);
    // The callback holds `this`, so an Impl must stay at one address; Parser keeps it behind a
    // unique_ptr and cannot be copied.
    app.failure_message([this](const CLI::App* a, const CLI::Error& e) {
      return program + ": " + Describe(*a, e) + "\nRun '" + program + " --help' for the flags.\n";
    });
  }
};

Parser::Parser(std::string program, std::string about)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(about))) {}

// Defined here because the unique_ptr can only delete Impl where its type is complete.
Parser::~Parser() = default;

Parser& Parser::Value(const std::string& name, const std::string& value_name, const std::string& help,
                      std::string default_text, ValueParser parse) {
  // CLI11 would show the default as "N=8080", easy to take for the syntax.
  const std::string text = default_text.empty() ? help : help + " (default: " + default_text + ")";
  impl_->last = impl_->app.add_option(name, Taker(name, std::move(parse)), text);
  // One string per use of the flag. Under TakeLast an earlier value is dropped unread, so it is
  // not validated either; Repeated() replaces this policy afterwards.
  impl_->last->type_name(value_name)->type_size(1)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return *this;
}

Parser& Parser::String(const std::string& name, const std::string& value_name, const std::string& help,
                       std::string* out) {
  return Value(name, value_name, help, *out, [out](const std::string& v) {
    *out = v;
    return Error();
  });
}

Parser& Parser::Int(const std::string& name, const std::string& value_name, const std::string& help, int64_t* out,
                    int64_t min, int64_t max) {
  return Value(name, value_name, help, std::to_string(*out), IntReader(out, min, max));
}

Parser& Parser::Int(const std::string& name, const std::string& value_name, const std::string& help, int* out,
                    int min, int max) {
  return Value(name, value_name, help, std::to_string(*out), IntReader(out, min, max));
}

Parser& Parser::Strings(const std::string& name, const std::string& value_name, const std::string& help,
                        std::vector<std::string>* out) {
  // Values are appended without clearing *out, so entries it already holds stay, and the empty
  // default text keeps them out of --help.
  Value(name, value_name, help, "", [out](const std::string& v) {
    out->push_back(v);
    return Error();
  });
  return Repeated();
}

Parser& Parser::Flag(const std::string& name, const std::string& help, bool* out) {
  // CLI11 binds to *out by reference and sets it itself, without a ValueParser.
  impl_->last = impl_->app.add_flag(name, *out, help);
  return *this;
}

Parser& Parser::Arguments(const std::string& value_name, const std::string& help, ValueParser parse) {
  impl_->last = impl_->app.add_option(value_name, Taker(value_name, std::move(parse)), help);
  // Zero as the lower bound makes the arguments optional; Required() can still be applied, since
  // this option is now the last one.
  impl_->last->type_size(1)->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
  impl_->last->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return *this;
}

Parser& Parser::Required() {
  impl_->last->required();
  return *this;
}

Parser& Parser::Repeated() {
  impl_->last->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The note is appended on each call, so calling Repeated() after Strings(), which already does,
  // would show it twice.
  impl_->last->description(impl_->last->get_description() + " (repeatable)");
  return *this;
}

std::optional<Parser::Exit> Parser::Parse(const std::vector<std::string>& args) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    impl_->app.parse(reversed);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // Help and version requests also arrive as exceptions, with exit code 0 and their text in
    // `out`. CLI11 has a different nonzero code for each kind of error; all of them become 2
    // below.
    const int status = impl_->app.exit(e, out, err);
    if (status == 0) return Exit{.status = 0, .text = out.str()};
    return Exit{.status = 2, .text = err.str()};
  }
}

std::optional<int> Parser::Parse(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end.
  std::optional<Exit> exit = Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!exit) return std::nullopt;
  std::FILE* to = exit->status == 0 ? stdout : stderr;
  std::fwrite(exit->text.data(), 1, exit->text.size(), to);
  std::fflush(to);
  return exit->status;
}

}  // namespace halvern::cli
