/*
 * Flags bind a name to a caller's variable and record that variable's current value as the default
 * shown in usage. parse walks the arguments in order, writes each value straight into its target,
 * and stops at the first non-option or just after "--", keeping the remainder in rest_.
 * parseGoBool and parseGoInt accept the spellings of Go's strconv, base prefixes and
 * digit-separating underscores included. defineOptions binds the program's options to an Options
 * struct, whose field values at that moment become the shown defaults.
 */
#include "app/options.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vd {

void FlagSet::boolFlag(std::string name, bool* target, std::string help) {
    // The default text is taken at registration, so the target must already hold its default and
    // must outlive parse.
    flags_.push_back({std::move(name), Kind::Bool, target, std::move(help), *target ? "true" : "false"});
}

void FlagSet::intFlag(std::string name, std::int64_t* target, std::string help) {
    flags_.push_back({std::move(name), Kind::Int, target, std::move(help), std::to_string(*target)});
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string help) {
    flags_.push_back({std::move(name), Kind::String, target, std::move(help), "\"" + *target + "\""});
}

// Linear search; with duplicate names the first registered flag wins.
FlagSet::Flag* FlagSet::find(std::string_view name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

FlagSet::Outcome FlagSet::parse(std::vector<std::string> const& args, std::string& message) {
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string const& s = args[i];
        // A lone "-" or any argument without a leading dash ends the options and is not consumed,
        // so rest_ starts with it.
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options and is consumed
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // Rejects forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            message = "bad flag syntax: " + s;
            return Outcome::Error;
        }
        bool hasValue = false;
        std::string value;
        // Splits at the first '=': "-port=80=1" gives the value "80=1".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        Flag* flag = find(name);
        if (!flag) {
            // -h and -help mean help only when no flag of that name is defined.
            if (name == "help" || name == "h") return Outcome::Help;
            message = "flag provided but not defined: -" + name;
            return Outcome::Error;
        }
        // A boolean never takes the next argument: "-console false" sets true, and "false" becomes
        // the first non-option, ending parsing.
        if (flag->kind == Kind::Bool) {
            bool b = true;
            if (hasValue && !parseGoBool(value, b)) {
                message = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
                return Outcome::Error;
            }
            *static_cast<bool*>(flag->target) = b;
            continue;
        }
        // Other kinds take the next argument even when it starts with a dash: "-config-dir -x"
        // sets "-x".
        if (!hasValue && i + 1 < args.size()) {
            value = args[++i];
            hasValue = true;
        }
        if (!hasValue) {
            message = "flag needs an argument: -" + name;
            return Outcome::Error;
        }
        if (flag->kind == Kind::Int) {
            std::int64_t n = 0;
            std::string why;
            if (!parseGoInt(value, n, why)) {
                message = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, why);
                return Outcome::Error;
            }
            *static_cast<std::int64_t*>(flag->target) = n;
        } else {
            *static_cast<std::string*>(flag->target) = value;
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

std::string FlagSet::usage() const {
    std::vector<Flag const*> sorted;
    for (auto const& f : flags_) sorted.push_back(&f);
    // Sorting pointers leaves flags_ in registration order.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::string out = "Usage of " + program_ + ":\n";
    for (auto const* f : sorted) {
        out += "  -" + f->name;
        if (f->kind == Kind::Int) out += " int";
        if (f->kind == Kind::String) out += " string";
        out += "\n    \t" + f->help + " (default " + f->defaultText + ")\n";
    }
    return out;
}

bool parseGoBool(std::string_view s, bool& out) {
    // Only these exact spellings match; "tRUE" is refused.
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(no), std::end(no), s) != std::end(no)) {
        out = false;
        return true;
    }
    return false;
}

bool parseGoInt(std::string_view s, std::int64_t& out, std::string& error) {
    // Preset so that every early false reports a parse error; only overflow replaces it.
    error = "parse error";
    if (s.empty()) return false;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    unsigned base = 10;
    // "saw" tracks what came before an underscore: only digits (or a base
    // prefix) may stand on both sides of one.
    char saw = '^';
    // A leading 0 followed by more characters means octal ("010" is 8) unless x, o or b follows;
    // "0" alone stays base 10.
    if (s.size() >= 2 && s[0] == '0') {
        // OR-ing 0x20 lowercases a letter, so "0X1F" is read as hex.
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
            // A prefix counts as a digit for underscores, so "0x_1f" passes while "0x" alone
            // fails.
            saw = '0';
            if (s.empty()) return false;
        } else {
            base = 8;
        }
    }
    // The negative limit is one larger, so "-9223372036854775808" fits.
    std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    std::uint64_t value = 0;
    bool overflow = false;
    bool anyDigit = false;
    for (char c : s) {
        if (c == '_') {
            // An underscore must follow a digit or prefix: "_1" and "1__2" fail.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            return false;
        if (d >= base) return false;
        saw = '0';
        anyDigit = true;
        // Scanning goes on after overflow, so a later bad character still reports a parse error
        // rather than out of range.
        if (!overflow) {
            // Checks value*base+d <= limit without computing it, so the check itself cannot wrap.
            if (value > (limit - d) / base)
                overflow = true;
            else
                value = value * base + d;
        }
    }
    // Catches a trailing underscore ("1_") and input with no digits after a prefix.
    if (saw == '_' || !anyDigit) return false;
    if (overflow) {
        error = "value out of range";
        return false;
    }
    // Unsigned negation then conversion gives the negative value; a magnitude of 2^63 becomes
    // INT64_MIN.
    out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return true;
}

void defineOptions(FlagSet& flags, Options& o) {
    flags.intFlag("port", &o.port, "监听端口，0 表示自动选择空闲端口");
    flags.boolFlag("no-open", &o.noOpen, "不显示界面（窗口和浏览器都不开），仅启动服务");
    flags.boolFlag("no-window", &o.noWindow, "不使用内嵌窗口，改用系统浏览器打开");
    flags.boolFlag("console", &o.console, "显示控制台窗口并输出日志（排查问题用）");
    // The default directory named in the help comes from the platform's texts when defineOptions
    // is called.
    flags.stringFlag("config-dir", &o.configDir,
                     "配置目录（默认 " + std::string(platform::platformTexts().configDirDefault) + "）");
    flags.stringFlag("service-base", &o.serviceBase,
                     "视频服务的替代地址（测试用），例如 http://127.0.0.1:8080；为空时使用真实主机");
}

}  // namespace vd
