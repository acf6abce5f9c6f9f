// The command line: every option into its field, the parser's refusals with status 2, the help.
#include "src/cli.h"

#include <gtest/gtest.h>

#include "tests/support/golden.h"

namespace src_cli_test {
namespace {

using vorsaline::cli::CliArgs;
using vorsaline::cli::parse_args;

std::expected<CliArgs, vorsaline::cli::ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/vorsaline/bin/vorsaline");
  return parse_args(args);
}

TEST(CommandLine, NoArgumentsGiveAnEmptyRecord) {
  auto a = parse({});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, CliArgs{});
  EXPECT_FALSE(vorsaline::cli::is_headless(*a));
}

TEST(CommandLine, EveryOptionReachesItsField) {
  auto a = parse({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel", "--debug",
                  "--transcribe-file", "in.wav", "--model", "m", "--language", " en ", "--second-look", "--spoken-commands",
                  "--command-wake", "computer", "--command-target", "http://127.0.0.1/", "--device-index", "3",
                  "--list-devices", "--list-models", "--repeat", "+7", "--json"});
  ASSERT_TRUE(a) << a.error().text;
  CliArgs want{true, true, true, true, true, true, "in.wav", "m", " en ", true, true, "computer", "http://127.0.0.1/",
               3, true, true, 7, true};
  EXPECT_EQ(*a, want);
}

TEST(CommandLine, TheFileCanBeGivenThreeWays) {
  for (auto args : std::vector<std::vector<std::string>>{{"-f", "a b.wav"}, {"--transcribe-file", "a b.wav"},
                                                         {"--transcribe-file=a b.wav"}}) {
    auto a = parse(args);
    ASSERT_TRUE(a) << args[0];
    EXPECT_EQ(a->transcribe_file, std::filesystem::path("a b.wav"));
    EXPECT_TRUE(vorsaline::cli::is_headless(*a));
  }
}

TEST(CommandLine, ValueOptionsWithoutTheirPartnersParse) {
  auto a = parse({"--command-target", "x", "--model", "m"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command_target, "x");
  EXPECT_FALSE(a->command_wake);
  EXPECT_FALSE(vorsaline::cli::is_headless(*a));
}

TEST(CommandLine, NumbersAreUnsignedDecimalsThatFit) {
  EXPECT_EQ(parse({"--repeat", "0"})->repeat, 0u);
  EXPECT_EQ(parse({"--device-index=18446744073709551615"})->device_index, 18446744073709551615u);
  for (auto bad : {"-5", "+", "", "1.5", "three", "0x10", "18446744073709551616", " 4", "4 "}) {
    auto a = parse({std::string("--repeat=") + bad});
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().status, 2) << bad;
  }
  EXPECT_EQ(parse({"--repeat", "-5"}).error().status, 2);
  EXPECT_EQ(parse({"--device-index", "18446744073709551616"}).error().status, 2);
}

TEST(CommandLine, RefusalsEndWithStatusTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},        {"-V"},           {"extra"},        {"--model"},         {"--model", "a", "--model", "b"},
      {"--json", "--json"}, {"--debug=true"}, {"--no-tray=no"}, {"--list-models="},  {"--nonsense"},
      {"-f"},               {"--", "x"},      {"--transcribe"}, {"--list-models", "--repeat"},
  };
  for (const auto& args : cases) {
    auto a = parse(args);
    ASSERT_FALSE(a) << args[0];
    EXPECT_EQ(a.error().status, 2) << args[0];
    EXPECT_NE(a.error().text.find("Usage: vorsaline [OPTIONS]\nRun with --help for more information.\n"),
              std::string::npos)
        << a.error().text;
  }
}

TEST(CommandLine, HelpListsTheOptionsInOrder) {
  for (const char* h : {"--help", "-h"}) {
    auto a = parse({"--list-models", h});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().status, 0);
    EXPECT_TRUE(vorsaline::testing::matches_golden(a.error().text, "app/help.txt"));
  }
}

}  // namespace
}  // namespace src_cli_test
