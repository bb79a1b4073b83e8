/*
 * Runs one parser with every kind of option through good command lines, usage errors, and the help
 * and version exits. NewParser ties the options to a Got, and the tests then look at its fields or
 * at the returned Exit. The table tests make a new Got and parser for each case, so no value
 * carries over from one command line to the next.
 */
#include "util/cli/cli.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace halvern::cli {
namespace {

// The initial values double as the defaults in the help text, because the adders read them when an
// option is added; the help test expects 8080 and patch from here.
struct Got {
  std::string dir;
  int port = 8080;
  int count = 1;
  std::vector<std::string> hosts;
  bool verbose = false;
  std::string mode = "patch";
  std::vector<int64_t> sizes;
};

// A parser of every kind of flag, writing into `g`.
std::unique_ptr<Parser> NewParser(Got& g) {
  // The parser keeps pointers and references into `g`, so `g` must outlive it.
  auto p = std::make_unique<Parser>("prog", "A program.");
  p->String("--dir", "DIR", "the state", &g.dir).Required();
  p->Int("--port", "N", "the port", &g.port, -1, 65535);
  // The upper bound stays at the int limit, which is why the errors for --count name only the
  // lower one.
  p->Int("--count", "N", "how many", &g.count, 1);
  p->Strings("--host", "NAME", "a host", &g.hosts);
  p->Flag("--verbose", "say more", &g.verbose);
  // Capturing the reference parameter by reference refers to the caller's Got itself, so the
  // lambda stays valid after NewParser returns.
  p->Value("--mode", "patch|full", "the style", g.mode, [&](const std::string& v) {
    if (v != "patch" && v != "full") return Errorf("want patch or full, got %q", v);
    g.mode = v;
    return Error();
  });
  p->Arguments("SIZE", "sizes", [&](const std::string& v) -> Error {
    if (v.find_first_not_of("0123456789") != std::string::npos) return Errorf("not a size: %q", v);
    g.sizes.push_back(std::stoll(v));
    return Error();
  });
  return p;
}

TEST(CLI, ValuesInBothSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int port;
    std::vector<std::string> hosts;
    bool verbose;
    std::string mode;
    std::vector<int64_t> sizes;
  };
  // Cases that leave out the last member get an empty `sizes`.
  const Case cases[] = {
      {{"--dir", "d"}, "d", 8080, {}, false, "patch"},
      {{"--dir=d", "--port=0", "--mode=full", "--verbose"}, "d", 0, {}, true, "full"},
      // A negative number is a value, not a flag.
      {{"--port", "-1", "--dir", "d"}, "d", -1, {}, false, "patch"},
      // A flag given twice keeps the last value; a repeated one keeps all.
      {{"--dir", "a", "--dir", "b", "--host", "x", "--host=y"}, "b", 8080, {"x", "y"}, false, "patch"},
      // Arguments around the flags, in order.
      {{"5", "--dir", "d", "7", "9"}, "d", 8080, {}, false, "patch", {5, 7, 9}},
  };
  for (const Case& c : cases) {
    Got g;
    std::optional<Parser::Exit> exit = NewParser(g)->Parse(c.args);
    // The streamed text is evaluated only when the expectation fails, which is when `exit` holds a
    // value.
    EXPECT_FALSE(exit.has_value()) << c.args[0] << ": " << exit->text;
    EXPECT_EQ(g.dir, c.dir);
    EXPECT_EQ(g.port, c.port);
    EXPECT_EQ(g.hosts, c.hosts);
    EXPECT_EQ(g.verbose, c.verbose);
    EXPECT_EQ(g.mode, c.mode);
    EXPECT_EQ(g.sizes, c.sizes);
  }
}

TEST(CLI, UsageErrorsExitTwoNamingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // 65536 is one above the maximum. 99999999999 fits a long long but not an int, so the range
  // comparison refuses it rather than strtoll. For a missing value the wording is CLI11's own, so
  // only the flag's name is expected. The empty command line fails because --dir is required.
  const Case cases[] = {
      {{"--dir", "d", "--port", "x"}, "prog: --port: want a whole number from -1 to 65535, got \"x\""},
      {{"--dir", "d", "--port", "65536"}, "--port: want a whole number from -1 to 65535, got \"65536\""},
      // Octal and hexadecimal are not numbers here.
      {{"--dir", "d", "--port", "0x10"}, "--port: want a whole number"},
      {{"--dir", "d", "--count", "0"}, R"(--count: want a whole number of at least 1, got "0")"},
      {{"--dir", "d", "--count", "99999999999"}, R"(--count: want a whole number of at least 1, got "99999999999")"},
      {{"--dir", "d", "--mode", "half"}, "--mode: want patch or full, got \"half\""},
      {{"--dir", "d", "--port"}, "--port"},
      {{"--dir", "d", "--bogus", "1"}, "prog: unknown flag --bogus\n"},
      {{"--dir", "d", "5", "x"}, "prog: SIZE: not a size: \"x\"\n"},
      {{}, "--dir is required"},
  };
  for (const Case& c : cases) {
    Got g;
    std::optional<Parser::Exit> exit = NewParser(g)->Parse(c.args);
    // An assertion rather than an expectation, since the lines below dereference `exit`.
    ASSERT_TRUE(exit.has_value()) << c.want;
    EXPECT_EQ(exit->status, 2) << c.want;
    EXPECT_NE(exit->text.find(c.want), std::string::npos) << exit->text;
    EXPECT_NE(exit->text.find("Run 'prog --help' for the flags."), std::string::npos) << exit->text;
  }
}

TEST(CLI, HelpListsEveryFlagWithItsDefaultAndVersionExitZero) {
  Got g;
  // --dir is required but missing here, and the status is still 0: a help request is answered
  // before required options are checked. The version request below behaves the same way.
  std::optional<Parser::Exit> help = NewParser(g)->Parse({"--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->status, 0);
  // --dir starts out empty and so shows no default, while --port and --mode show theirs.
  for (const char* want : {"A program.", "--dir DIR REQUIRED", "the port (default: 8080)", "a host (repeatable)",
                           "--verbose", "--mode patch|full", "the style (default: patch)", "--version"}) {
    EXPECT_NE(help->text.find(want), std::string::npos) << want << " in\n" << help->text;
  }
  std::optional<Parser::Exit> version = NewParser(g)->Parse({"--version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->status, 0);
  // Only the program name is compared, so a new version number does not break the test.
  EXPECT_TRUE(version->text.starts_with("prog ")) << version->text;
}

}  // namespace
}  // namespace halvern::cli
