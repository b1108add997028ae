/*
 * Runs ParseArgs on literal command lines and checks positionals, option values, help handling and
 * the exact wording of each error message.
 */
#include "tools/kyvo/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

// Takes the vector by value so braced lists can be passed. The result holds its own string copies,
// so it outlives the vector.
Result<ParsedArgs> Parse(std::vector<std::string> argv) { return ParseArgs(argv); }

// Repeatable --where keeps both values in order, and the inline "--limit=5" form parses like the
// spaced form.
TEST(ArgsTest, PositionalsAndOptionsInAnyOrder) {
  Result<ParsedArgs> a = Parse({"dump", "--where", "Age>3", "my.db", "--limit=5", "person",
                                "--where", "Name like A%", "--format", "csv"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->command, "dump");
  EXPECT_EQ(a->args, (std::vector<std::string>{"my.db", "person"}));
  EXPECT_EQ(a->Values("where"), (std::vector<std::string>{"Age>3", "Name like A%"}));
  EXPECT_EQ(a->Value("limit"), "5");
  EXPECT_EQ(a->Value("format"), "csv");
  EXPECT_FALSE(a->Has("offset"));
  EXPECT_FALSE(a->help);
}

TEST(ArgsTest, ValuesThatLookLikeShortOptionsStayPositional) {
  Result<ParsedArgs> a = Parse({"insert", "x.db", "t", "Score=-5", "-7"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->args, (std::vector<std::string>{"x.db", "t", "Score=-5", "-7"}));
}

// After "--", the "--help" is neither an option nor a help request, because the help pass also
// stops at "--".
TEST(ArgsTest, DoubleDashEndsOptions) {
  Result<ParsedArgs> a = Parse({"insert", "x.db", "t", "--", "--weird=1", "--help"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->help);
  EXPECT_EQ(a->args, (std::vector<std::string>{"x.db", "t", "--weird=1", "--help"}));
}

TEST(ArgsTest, FlagsTakeNoValue) {
  Result<ParsedArgs> a = Parse({"create", "x.db", "t", "ID:int64", "--time"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Has("time"));
  EXPECT_FALSE(Parse({"create", "x.db", "t", "ID:int64", "--time=yes"}));
}

// "--bogus" would otherwise fail as an unknown option, and "check --help" lacks its one
// positional. The help pass runs first in both cases, so neither is reported.
TEST(ArgsTest, HelpWinsOverOtherMistakes) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"dump", "--help"},
                                                                {"dump", "--bogus", "-h"},
                                                                {"check", "--help"}}) {
    Result<ParsedArgs> a = Parse(argv);
    ASSERT_TRUE(a) << argv[0];
    EXPECT_TRUE(a->help);
  }
  // The command is recorded before the help scan, so a command's help still names it.
  EXPECT_EQ(Parse({"schema", "--help"})->command, "schema");
  EXPECT_EQ(Parse({"--help"})->command, "");
}

TEST(ArgsTest, Errors) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no command given (try kyvo --help)"},
      {{"frobnicate", "x.db"}, "unknown command \"frobnicate\" (try kyvo --help)"},
      {{"info"}, "info takes 1 argument, got 0 (try kyvo info --help)"},
      {{"info", "a", "b"}, "info takes 1 argument, got 2 (try kyvo info --help)"},
      {{"create", "x.db", "t"},
       "create takes at least 3 arguments, got 2 (try kyvo create --help)"},
      {{"import", "x.db"}, "import takes 2 to 3 arguments, got 1 (try kyvo import --help)"},
      {{"dump", "x.db", "t", "--nope"}, "unknown option --nope for dump"},
      {{"tables", "x.db", "--limit", "3"}, "unknown option --limit for tables"},
      {{"dump", "x.db", "t", "--limit"}, "option --limit needs a value"},
      {{"dump", "x.db", "t", "--limit", "1", "--limit", "2"},
       "option --limit given more than once"},
  };
  for (const Case& c : cases) {
    Result<ParsedArgs> a = Parse(c.argv);
    // Asserting failure first keeps error() from being read on a successful result.
    ASSERT_FALSE(a) << c.message;
    EXPECT_EQ(a.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kyvo::cli
