/*
 * Checks the command-line options as defineOptions binds them into an Options value on a FlagSet.
 * Each case builds a fresh FlagSet and Options through parse, so every case starts from the
 * defaults. The cases cover Go-style syntax that is accepted and how its values read, the exact
 * message for each rejected input, the help flags, and the usage text with its ordering.
 */
#include <gtest/gtest.h>

#include "app/options.h"

namespace vd {
namespace {

// Everything one parse leaves behind: the outcome, the filled options, the error message and the
// arguments left over.
struct Parsed {
    FlagSet::Outcome outcome;
    Options opts;
    std::string message;
    std::vector<std::string> rest;
};

// The options are bound before parsing so values land in `p.opts`. `rest` is read only after parse
// has decided where the flags end.
Parsed parse(std::vector<std::string> const& args) {
    Parsed p{};
    FlagSet flags("vidarium");
    defineOptions(flags, p.opts);
    p.outcome = flags.parse(args, p.message);
    p.rest = flags.rest();
    return p;
}

TEST(Options, AcceptsGoFlagSyntax) {
    using O = FlagSet::Outcome;
    struct Case {
        std::vector<std::string> args;
        std::int64_t port;
        bool noOpen, console;
        std::string configDir;
        size_t rest;
    };
    // Integers follow Go's base prefixes: 0x10 reads as 16, a leading zero makes 010 octal 8, and
    // underscores between digits give 1_000 as 1000. A negative value may follow as the next
    // argument. A bare word or "-" stops parsing and stays in rest, counting 2 with what follows.
    // "--" is consumed, so only "-port=9" remains, counting 1.
    Case const cases[] = {
        {{}, 0, false, false, "", 0},
        {{"-port=5"}, 5, false, false, "", 0},
        {{"--port", "5"}, 5, false, false, "", 0},
        {{"-port", "-5"}, -5, false, false, "", 0},
        {{"-port=0x10"}, 16, false, false, "", 0},
        {{"-port=010"}, 8, false, false, "", 0},
        {{"-port=1_000"}, 1000, false, false, "", 0},
        {{"-no-open"}, 0, true, false, "", 0},
        {{"-console=false", "--no-open=true"}, 0, true, false, "", 0},
        {{"-console=T"}, 0, false, true, "", 0},
        {{"-config-dir", "/x y", "-console"}, 0, false, true, "/x y", 0},
        {{"-config-dir="}, 0, false, false, "", 0},
        // A boolean never takes the next argument: "false" ends the options.
        {{"-console", "false", "-port=9"}, 0, false, true, "", 2},
        {{"stray", "-port=9"}, 0, false, false, "", 2},
        {{"-", "-port=9"}, 0, false, false, "", 2},
        {{"--", "-port=9"}, 0, false, false, "", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto p = parse(c.args);
        ASSERT_EQ(p.outcome, O::Ok) << p.message;
        EXPECT_EQ(p.opts.port, c.port);
        EXPECT_EQ(p.opts.noOpen, c.noOpen);
        EXPECT_EQ(p.opts.console, c.console);
        EXPECT_EQ(p.opts.configDir, c.configDir);
        EXPECT_EQ(p.rest.size(), c.rest);
    }
}

TEST(Options, RejectsBadInputWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A trailing underscore fails to parse. 9223372036854775808 is 2^63, one past the int64
    // maximum, so it reports out of range. Booleans accept "T" but not "yes".
    Case const cases[] = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
        {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-console=yes"}, "invalid boolean value \"yes\" for -console: parse error"},
    };
    for (auto const& [args, message] : cases) {
        auto p = parse(args);
        EXPECT_EQ(p.outcome, FlagSet::Outcome::Error) << args[0];
        EXPECT_EQ(p.message, message);
    }
}

TEST(Options, HelpIsNotAnError) {
    // One or two dashes, with the short or long name, all give Help rather than Error.
    for (auto arg : {"-h", "--h", "-help", "--help"}) EXPECT_EQ(parse({arg}).outcome, FlagSet::Outcome::Help) << arg;
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
    Options o;
    FlagSet flags("vidarium");
    defineOptions(flags, o);
    std::string usage = flags.usage();
#ifdef _WIN32
    // Each platform shows its own default location in the help text. The trailing (default "")
    // reports the option's empty default.
    char const* configDir = "配置目录（默认 %APPDATA%\\Vidarium） (default \"\")";
#else
    char const* configDir = "配置目录（默认 $XDG_CONFIG_HOME/Vidarium） (default \"\")";
#endif
    // Boolean options are listed by name alone, followed straight by a newline. Integer and string
    // options show their type word after the name.
    for (auto needle : {"-port int", "监听端口，0 表示自动选择空闲端口 (default 0)", "-no-open\n",
                        "不显示界面（窗口和浏览器都不开），仅启动服务 (default false)", "-config-dir string", configDir,
                        "-service-base string", "-console\n", "-no-window\n"})
        EXPECT_NE(usage.find(needle), std::string::npos) << needle;
    // Sorted by name, as Go prints them.
    EXPECT_LT(usage.find("-config-dir"), usage.find("-console"));
    // With the check above, this pins name order across the list: -config-dir before -console, and
    // -no-window before -port.
    EXPECT_LT(usage.find("-no-window"), usage.find("-port"));
}

}  // namespace
}  // namespace vd
