#pragma once
// The command-line parser shared by every command of the program. A command is declared as a
// list of arguments (positionals, options taking a value, flags) with their value names, help
// texts, help headings, environment fallbacks, value parsers and relations; `parse` gives the
// matched values, or a report (help text, version text or an error) with the exit status it
// calls for: 0 for help and version text on standard output, 2 for an error on standard error.
//
// Syntax: "--name value", "--name=value", "-x value", "-xvalue", "-x=value", clustered short
// flags ("-fd"), and "--" ending the options (everything after it is positional). A value
// that begins with "-" is never taken from the next argument. Each option may be given once
// unless it is repeatable; a flag takes no value. A command may have subcommands: the first
// free word that names one hands the rest of the arguments to it (and "help [NAME]" prints
// the help of that level).
//
// Pure functions over the given argument list and the environment; no state of its own.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <expected>
#include <utility>
#include <vector>

namespace orvek::argparse {

// Reads one value: the typed value, or the message of an invalid-value report.
using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

struct Arg {
    std::string id;
    std::string long_name;   // without "--"; empty for positionals and short-only options
    // Other long names of the option, never shown.
    std::vector<std::string> aliases;
    char short_name = 0;
    std::string value_name;  // empty: a flag
    bool positional = false;
    bool required = false;
    bool repeatable = false;
    bool hidden = false;
    // A positional that takes only the words after "--" (a trailing command).
    bool last = false;
    // The value must be valid UTF-8; paths take any bytes.
    bool utf8 = true;
    // Supplies the value when the argument is absent from the command line (empty: absent).
    std::string env;
    // A variable set to the empty text gives the empty value (otherwise it counts as unset).
    bool empty_env_is_value = false;
    // The value when neither the command line nor `env` gives one (empty: none); shown in
    // the help.
    std::string default_value;
    // Help heading; empty for the general options heading.
    std::string heading;
    std::string help;
    // Shown by --help instead of `help`, when set.
    std::string long_help;
    // Ids of arguments that must be given too, and that may not be given with this one.
    std::vector<std::string> requires_all;
    std::vector<std::string> conflicts_with;
    // Null: the value is kept as std::string.
    ValueParser parser;

    static Arg positional_arg(std::string id, std::string value_name);
    static Arg option(std::string id, std::string long_name, std::string value_name);
    static Arg flag(std::string id, std::string long_name);

    Arg&& with_short(char c) && { short_name = c; return std::move(*this); }
    Arg&& with_heading(std::string h) && { heading = std::move(h); return std::move(*this); }
    Arg&& with_help(std::string h) && { help = std::move(h); return std::move(*this); }
    Arg&& with_long_help(std::string h) && { long_help = std::move(h); return std::move(*this); }
    Arg&& with_env(std::string e) && { env = std::move(e); return std::move(*this); }
    Arg&& with_empty_env_as_value() && { empty_env_is_value = true; return std::move(*this); }
    Arg&& with_alias(std::string name) && { aliases.push_back(std::move(name)); return std::move(*this); }
    Arg&& as_last() && { last = true; return std::move(*this); }
    Arg&& with_default(std::string v) && { default_value = std::move(v); return std::move(*this); }
    Arg&& with_parser(ValueParser p) && { parser = std::move(p); return std::move(*this); }
    Arg&& as_path() && { utf8 = false; return std::move(*this); }
    Arg&& as_required() && { required = true; return std::move(*this); }
    Arg&& as_repeatable() && { repeatable = true; return std::move(*this); }
    Arg&& as_hidden() && { hidden = true; return std::move(*this); }
    Arg&& needs(std::vector<std::string> ids) && { requires_all = std::move(ids); return std::move(*this); }
    Arg&& conflicts(std::vector<std::string> ids) && { conflicts_with = std::move(ids); return std::move(*this); }

    bool is_flag() const noexcept { return !positional && value_name.empty(); }
    // "<NAME>", "--name <VALUE>", "-o <VALUE>" or "--flag": how reports name the argument.
    std::string display() const;
};

struct Command {
    std::string name;
    // First line of the help texts.
    std::string about;
    // Shown by --help instead of `about`, when set.
    std::string long_about;
    // Empty: no version flag.
    std::string version;
    // -h (short help) and --help (long help).
    bool help_flag = true;
    std::vector<Arg> args;
    // Shown after the options in both helps, line for line.
    std::string after_help;
    // Named by the first free word that equals one of their names; their `name` is the word.
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    // A line with no argument at all prints the help as the error (standard error, status 2).
    bool help_when_empty = false;
};

struct Report {
    enum class Kind { Help, Version, Error };
    Kind kind;
    // The whole output, ending with a newline.
    std::string text;

    int exit_code() const noexcept { return kind == Kind::Error ? 2 : 0; }
    bool to_stdout() const noexcept { return kind != Kind::Error; }
    // Writes the text where it belongs and ends the process with `exit_code`.
    [[noreturn]] void exit() const;
};

class Matches {
public:
    struct Value {
        std::string raw;
        std::any value;
        bool from_env = false;
        bool from_default = false;
    };

    bool contains(std::string_view id) const { return values_.find(id) != values_.end(); }
    // The first value of the argument, converted to T.
    template <typename T>
    std::optional<T> get(std::string_view id) const {
        auto it = values_.find(id);
        if (it == values_.end() || it->second.empty()) return std::nullopt;
        return std::any_cast<T>(it->second.front().value);
    }
    template <typename T>
    std::vector<T> get_all(std::string_view id) const {
        std::vector<T> out;
        if (auto it = values_.find(id); it != values_.end())
            for (const auto& v : it->second) out.push_back(std::any_cast<T>(v.value));
        return out;
    }
    bool flag(std::string_view id) const { return contains(id); }
    const std::vector<Value>* values(std::string_view id) const {
        auto it = values_.find(id);
        return it == values_.end() ? nullptr : &it->second;
    }
    // The subcommand given (empty: none) and its own matches.
    const std::string& subcommand_name() const noexcept { return subcommand_name_; }
    const Matches* subcommand_matches() const noexcept { return subcommand_.get(); }

private:
    friend class Parser;
    std::map<std::string, std::vector<Value>, std::less<>> values_;
    std::string subcommand_name_;
    std::shared_ptr<const Matches> subcommand_;
};

// argv[0] is the program name; it is not parsed.
std::expected<Matches, Report> parse(const Command& command, std::span<const std::string> argv);

// An error report of `command` for a message of the caller (checks the parser cannot make).
Report error_report(const Command& command, std::string_view message);

// The help texts, as -h and --help print them.
std::string render_help(const Command& command, bool long_help);
std::string render_usage(const Command& command);

// A value parser from a function returning std::expected<T, E> where E is a text or has
// to_string().
template <typename F>
ValueParser value_parser(F f) {
    return [f = std::move(f)](std::string_view s) -> std::expected<std::any, std::string> {
        auto r = f(s);
        if (!r) {
            if constexpr (requires { std::string(r.error()); })
                return std::unexpected(std::string(r.error()));
            else
                return std::unexpected(r.error().to_string());
        }
        return std::any(std::move(*r));
    };
}

// A value kept as a filesystem path (any bytes but none: an empty value is refused).
ValueParser path_parser();

}  // namespace orvek::argparse
