// Command-line options with the conventions of Go's flag package: one or two
// dashes, "-name=value" or "-name value", a boolean alone means true, parsing
// stops at the first non-option, -h/-help print the usage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

class FlagSet {
public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void boolFlag(std::string name, bool* target, std::string help);
    void intFlag(std::string name, std::int64_t* target, std::string help);
    void stringFlag(std::string name, std::string* target, std::string help);

    enum class Outcome { Ok, Help, Error };
    // On Error, `message` holds the reason ("flag provided but not defined: -x").
    [[nodiscard]] Outcome parse(std::vector<std::string> const& args, std::string& message);

    // Every option, sorted by name, with its help text and default.
    [[nodiscard]] std::string usage() const;

    // The arguments left after the first non-option.
    [[nodiscard]] std::vector<std::string> const& rest() const { return rest_; }

private:
    enum class Kind { Bool, Int, String };
    struct Flag {
        std::string name;
        Kind kind;
        void* target;
        std::string help;
        std::string defaultText;
    };
    Flag* find(std::string_view name);

    std::string program_;
    std::vector<Flag> flags_;
    std::vector<std::string> rest_;
};

// strconv.ParseInt(s, 0, 64) and strconv.ParseBool; false on a bad value,
// with `error` set to "parse error" or "value out of range".
[[nodiscard]] bool parseGoInt(std::string_view s, std::int64_t& out, std::string& error);
[[nodiscard]] bool parseGoBool(std::string_view s, bool& out);

struct Options {
    std::int64_t port = 0;
    bool noOpen = false;
    bool noWindow = false;
    bool console = false;
    std::string configDir;
    std::string serviceBase;
};

// Declares the program's options on `flags`, bound to `opts`.
void defineOptions(FlagSet& flags, Options& opts);

}  // namespace vd
