/*
 * Matches an argument list against a declared command and renders its usage and help texts.
 * `parse` builds a Parser, which walks the words once from left to right, and then settles what
 * the words alone cannot: environment fallbacks, conflicts, missing arguments and, last, defaults.
 * A subcommand word hands the remaining words to a nested Parser, whose matches hang below those
 * of its parent. Values from the command line, the environment and the defaults go through the
 * same `add`, so they get the same checks. The first failure ends the walk and comes back as a
 * Report, which prints nothing until its `exit` is called.
 */
#include "common/argparse.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/io_util.hpp"
#include "orvek_base/text.hpp"

namespace orvek::argparse {

using orvek_base::text::is_valid_utf8;
using orvek_base::text::utf8_lossy;

Arg Arg::positional_arg(std::string id, std::string value_name) {
    Arg a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.positional = true;
    return a;
}

// `value_name` must not be empty here: an empty one is what makes `is_flag` true, and the option
// would then refuse a value.
Arg Arg::option(std::string id, std::string long_name, std::string value_name) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    return a;
}

// `value_name` stays empty, which is the only mark of a flag.
Arg Arg::flag(std::string id, std::string long_name) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    return a;
}

// An option with no long name falls back to its short one: short name 'o' with value name "FILE"
// gives "-o <FILE>". Aliases do not appear, so a report may name an option by another word than
// the one typed.
std::string Arg::display() const {
    if (positional) return "<" + value_name + ">";
    std::string name = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
    if (is_flag()) return name;
    return name + " <" + value_name + ">";
}

// The stored value is a std::filesystem::path, so it has to be read back with that exact type:
// `Matches::get<std::string>` on it would throw std::bad_any_cast.
ValueParser path_parser() {
    return [](std::string_view s) -> std::expected<std::any, std::string> {
        // An empty path names nothing; refused here rather than when it is first opened.
        if (s.empty()) return std::unexpected(std::string("a path may not be empty"));
        return std::any(std::filesystem::path(std::string(s)));
    };
}

// Ends the process through std::exit, so the destructors of the caller's local objects do not run.
void Report::exit() const {
    std::FILE* out = to_stdout() ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    if (out == stdout) {
        // Help that never arrived is no success.
        if (auto flushed = io_util::flush_stdout(); !flushed) {
            std::fprintf(stderr, "Error: %s\n", flushed.error().c_str());
            std::exit(1);
        }
    }
    std::fflush(out);
    std::exit(exit_code());
}

namespace {

// The test for an empty `long_name` matters for a word such as "--=x", whose name part is empty:
// without it the first short-only option would match. The pointer refers into `c.args` and lives
// as long as the command does.
const Arg* find_long(const Command& c, std::string_view name) {
    for (const auto& a : c.args) {
        if (a.positional) continue;
        if (!a.long_name.empty() && a.long_name == name) return &a;
        if (std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end()) return &a;
    }
    return nullptr;
}

const Command* find_subcommand(const Command& c, std::string_view name) {
    for (const auto& s : c.subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

// A subcommand as its reports name it: "parent sub".
Command named_subcommand(const Command& parent, const Command& sub) {
    // Works on a copy, so the declared tree keeps its plain names and lookups by word go on
    // matching them; only usage, help and version texts see the joined name.
    Command named = sub;
    named.name = parent.name + " " + sub.name;
    return named;
}

const Arg* find_short(const Command& c, char ch) {
    for (const auto& a : c.args)
        if (!a.positional && a.short_name == ch) return &a;
    return nullptr;
}

// Unlike the lookups by long or short name, this one finds positionals too, since relations may
// refer to any argument by its id.
const Arg* find_id(const Command& c, std::string_view id) {
    for (const auto& a : c.args)
        if (a.id == id) return &a;
    return nullptr;
}

}  // namespace

Report error_report(const Command& command, std::string_view message) {
    std::string text = fmt::format("error: {}\n\nUsage: {}\n", message, render_usage(command));
    if (command.help_flag) text += "\nFor more information, try '--help'.\n";
    return Report{Report::Kind::Error, std::move(text)};
}

// Walks the arguments once, then applies environment fallbacks and checks the relations.
class Parser {
public:
    Parser(const Command& c, std::span<const std::string> argv) : c_(c), argv_(argv) {}

    std::expected<Matches, Report> run() {
        // A nested Parser gets the subcommand word itself as its first element, so a size of 1
        // means "nothing after the name" at each level.
        if (c_.help_when_empty && argv_.size() <= 1) return std::unexpected(Report{Report::Kind::Error, render_help(c_, false)});
        std::vector<const Arg*> positionals;
        const Arg* trailing = nullptr;
        for (const auto& a : c_.args) {
            if (!a.positional) continue;
            // The trailing argument is kept out of the list, so ordinary words can never reach it
            // by position.
            if (a.last)
                trailing = &a;
            else
                positionals.push_back(&a);
        }
        std::size_t next_positional = 0;
        bool options_ended = false;

        for (std::size_t i = 1; i < argv_.size(); ++i) {
            const std::string& tok = argv_[i];
            // Only the first "--" is dropped. A later one finds `options_ended` set and is stored
            // as an ordinary word, so a launched program can be given a "--" of its own.
            if (!options_ended && tok == "--") {
                options_ended = true;
                continue;
            }
            if (!options_ended && tok.size() > 2 && tok.starts_with("--")) {
                auto body = std::string_view(tok).substr(2);
                auto eq = body.find('=');
                // The split is at the first '=', so "--filter=a=b" has the name "filter" and the
                // value "a=b". With no '=' the name is the whole body.
                auto name = body.substr(0, eq);
                // Answered as soon as it is reached: required arguments are checked only after the
                // walk, so help works without them, while an error in an earlier word still comes
                // first. "--help=x" is not a help request and goes on to the option lookup.
                if (c_.help_flag && name == "help" && eq == std::string_view::npos)
                    return std::unexpected(help(true));
                if (!c_.version.empty() && name == "version" && eq == std::string_view::npos)
                    return std::unexpected(version());
                const Arg* arg = find_long(c_, name);
                if (!arg) return std::unexpected(unexpected_argument(tok));
                if (arg->is_flag()) {
                    if (eq != std::string_view::npos)
                        return std::unexpected(error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                                 utf8_lossy(body.substr(eq + 1)), arg->display())));
                    if (auto r = add(*arg, "", false); !r) return std::unexpected(r.error());
                    continue;
                }
                // No value and an empty value differ: "--name" leaves this unset and looks at the
                // next word, while "--name=" supplies the empty text.
                auto attached = eq == std::string_view::npos ? std::nullopt : std::optional(std::string(body.substr(eq + 1)));
                if (auto r = add_value(*arg, std::move(attached), i); !r) return std::unexpected(r.error());
                continue;
            }
            // A lone "-" is too short for this branch and goes on as a free word.
            if (!options_ended && tok.size() > 1 && tok[0] == '-' && tok[1] != '-') {
                // A cluster of short flags, possibly ending in an option with its value.
                for (std::size_t j = 1; j < tok.size(); ++j) {
                    char ch = tok[j];
                    if (c_.help_flag && ch == 'h') return std::unexpected(help(false));
                    if (!c_.version.empty() && ch == 'V') return std::unexpected(version());
                    const Arg* arg = find_short(c_, ch);
                    if (!arg) return std::unexpected(unexpected_argument("-" + utf8_lossy(std::string_view(tok).substr(j, 1))));
                    if (arg->is_flag()) {
                        if (auto r = add(*arg, "", false); !r) return std::unexpected(r.error());
                        continue;
                    }
                    // The rest of the word is the value, less one leading '='. In "-vofile", with
                    // 'v' a flag and 'o' an option, j is 2 at the 'o' and the value is "file";
                    // "-o=file" gives the same, and "-o=" gives the empty text. When the option
                    // ends the word, the value must come from the next one.
                    auto attached = j + 1 < tok.size() ? std::optional(tok.substr(j + 1 + (tok[j + 1] == '=' ? 1 : 0)))
                                                       : std::nullopt;
                    if (auto r = add_value(*arg, std::move(attached), i); !r) return std::unexpected(r.error());
                    // The remaining characters were the option's value and must not be read as
                    // more flags.
                    break;
                }
                continue;
            }
            // This comes before the positionals, so a free word equal to a subcommand's name
            // selects that subcommand, even where a positional could take it. After "--" no word
            // is tried as a subcommand.
            if (!options_ended && !c_.subcommands.empty()) {
                if (c_.help_flag && tok == "help") return std::unexpected(help_subcommand(i + 1));
                if (const Command* sub = find_subcommand(c_, tok)) {
                    // The Parser holds a reference to its command, so the renamed copy needs a
                    // name of its own that lasts until `run` returns.
                    const Command named = named_subcommand(c_, *sub);
                    auto matches = Parser(named, argv_.subspan(i)).run();
                    if (!matches) return std::unexpected(std::move(matches.error()));
                    m_.subcommand_name_ = tok;
                    m_.subcommand_ = std::make_shared<const Matches>(std::move(*matches));
                    // The nested parser has taken all the remaining words. The checks below still
                    // run for this level, so an error within the subcommand is reported before a
                    // missing argument of its parent.
                    break;
                }
            }
            // After "--" the words belong to a trailing command when there is one; before it,
            // never.
            const Arg* target = options_ended && trailing ? trailing
                                : next_positional < positionals.size() ? positionals[next_positional]
                                                                       : nullptr;
            if (!target) {
                if (!c_.subcommands.empty())
                    return std::unexpected(error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(tok))));
                return std::unexpected(unexpected_argument(tok));
            }
            // A repeatable positional stays the target and takes each further free word, so one
            // declared after it would get none. The trailing argument is not in the list and must
            // not move the index.
            if (target != trailing && !target->repeatable) ++next_positional;
            if (auto r = add(*target, tok, false); !r) return std::unexpected(r.error());
        }

        if (c_.subcommand_required && !m_.subcommand_) {
            std::string names;
            for (const auto& s : c_.subcommands) names += (names.empty() ? "" : ", ") + s.name;
            if (c_.help_flag) names += ", help";
            return std::unexpected(error(fmt::format("a subcommand is required but one was not provided\n  [subcommands: {}]", names)));
        }

        // Environment fallbacks count as given on the command line.
        for (const auto& a : c_.args) {
            if (a.env.empty() || m_.contains(a.id)) continue;
            const char* v = std::getenv(a.env.c_str());
            // An empty variable counts as unset unless the argument asks otherwise. For a flag the
            // text is not interpreted: a variable holding "0" turns it on just as "1" does.
            if (!v || (!*v && !a.empty_env_is_value)) continue;
            if (auto r = add(a, v, true); !r) return std::unexpected(r.error());
        }

        // It is enough for one of the two arguments to declare the conflict, since each given
        // argument checks its own list. The environment has been applied by now, so a variable can
        // conflict with an option typed on the line.
        for (const auto& a : c_.args) {
            if (!m_.contains(a.id)) continue;
            for (const auto& other : a.conflicts_with) {
                if (!m_.contains(other)) continue;
                const Arg* o = find_id(c_, other);
                return std::unexpected(error(fmt::format("the argument '{}' cannot be used with '{}'", a.display(),
                                                         o ? o->display() : other)));
            }
        }

        // All missing arguments are gathered into one report. One that is both required and needed
        // by another is listed once: the second loop compares the displayed names before adding.
        std::vector<std::string> missing;
        for (const auto& a : c_.args)
            if (a.required && !m_.contains(a.id)) missing.push_back(a.display());
        for (const auto& a : c_.args) {
            if (!m_.contains(a.id)) continue;
            for (const auto& need : a.requires_all) {
                const Arg* n = find_id(c_, need);
                std::string d = n ? n->display() : need;
                if (!m_.contains(need) && std::find(missing.begin(), missing.end(), d) == missing.end())
                    missing.push_back(d);
            }
        }
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const auto& d : missing) msg += "\n  " + d;
            return std::unexpected(error(msg));
        }
        // Defaults last: they neither conflict with nor satisfy another argument.
        for (const auto& a : c_.args) {
            if (a.default_value.empty() || m_.contains(a.id)) continue;
            // The default goes through the argument's own parser, so one that the parser refuses
            // is reported like a bad value from the user. Since the required check has already
            // passed, a default does not make up for a missing required argument.
            if (auto r = add(a, a.default_value, false); !r) return std::unexpected(r.error());
            m_.values_[a.id].back().from_default = true;
        }
        // Moves the member out, so a Parser is good for a single `run`.
        return std::move(m_);
    }

private:
    // A lone "-" does not count as an option and can be taken as a value, while "-5" does and has
    // to be attached, as in "--level=-5".
    static bool looks_like_option(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

    Report error(std::string_view message) const { return error_report(c_, message); }

    Report unexpected_argument(std::string_view tok) const {
        return error(fmt::format("unexpected argument '{}' found", utf8_lossy(tok)));
    }

    Report missing_value(const Arg& a) const {
        return error(fmt::format("a value is required for '{}' but none was supplied", a.display()));
    }

    Report help(bool long_help) const { return Report{Report::Kind::Help, render_help(c_, long_help)}; }

    // "help [NAME...]": the long help of the level the names lead to.
    Report help_subcommand(std::size_t from) const {
        // `sub` points into `level`, so the renamed copy has to be complete before `level` is
        // replaced. Names add up on the way: "app help a b" ends at a command named "app a b".
        Command level = c_;
        for (std::size_t i = from; i < argv_.size(); ++i) {
            const Command* sub = find_subcommand(level, argv_[i]);
            if (!sub) return error_report(level, fmt::format("unrecognized subcommand '{}'", utf8_lossy(argv_[i])));
            level = named_subcommand(level, *sub);
        }
        return Report{Report::Kind::Help, render_help(level, true)};
    }

    Report version() const { return Report{Report::Kind::Version, c_.name + " " + c_.version + "\n"}; }

    // The option's value: attached to it, else the next argument unless that is an option.
    std::expected<void, Report> add_value(const Arg& a, std::optional<std::string> attached, std::size_t& i) {
        if (attached) return add(a, *attached, false);
        // `i` belongs to the caller's loop; advancing it here keeps the value from being read
        // again as a word of its own.
        if (i + 1 < argv_.size() && !looks_like_option(argv_[i + 1])) return add(a, argv_[++i], false);
        return std::unexpected(missing_value(a));
    }

    std::expected<void, Report> add(const Arg& a, const std::string& raw, bool from_env) {
        // Creates the entry even when a check below fails, and `contains` would then report the
        // argument as given. This holds because every caller gives up the whole parse on an error.
        auto& slot = m_.values_[a.id];
        if (!slot.empty() && !a.repeatable)
            return std::unexpected(
                error(fmt::format("the argument '{}' cannot be used multiple times", a.display())));
        Matches::Value v{raw, {}, from_env};
        if (!a.is_flag()) {
            // Checked before the parser runs, so a value parser sees invalid bytes only for
            // arguments that allow them, such as paths.
            if (a.utf8 && !is_valid_utf8(raw))
                return std::unexpected(error(fmt::format("invalid UTF-8 was detected in the value of '{}'", a.display())));
            if (a.parser) {
                auto parsed = a.parser(raw);
                if (!parsed)
                    return std::unexpected(error(
                        fmt::format("invalid value '{}' for '{}': {}", utf8_lossy(raw), a.display(), parsed.error())));
                v.value = std::move(*parsed);
            } else {
                v.value = raw;
            }
        }
        slot.push_back(std::move(v));
        return {};
    }

    // Both are borrowed: the command and the argument list must outlive the Parser. The matches
    // hold copies and depend on neither.
    const Command& c_;
    std::span<const std::string> argv_;
    Matches m_;
};

std::expected<Matches, Report> parse(const Command& command, std::span<const std::string> argv) {
    return Parser(command, argv).run();
}

// Builds the line in a fixed order: options, required options, positionals, subcommand. For
// instance "app [OPTIONS] --bucket <NAME> <KEY> [-- <CMD>...]", where the brackets mark an
// optional trailing argument that may repeat.
std::string render_usage(const Command& c) {
    std::string usage = c.name;
    // A command that only chooses a subcommand shows just that choice.
    bool optional_options = (c.help_flag || !c.version.empty()) && (c.subcommands.empty() || !c.args.empty());
    for (const auto& a : c.args)
        if (!a.positional && !a.required && !a.hidden) optional_options = true;
    if (optional_options) usage += " [OPTIONS]";
    for (const auto& a : c.args)
        if (!a.positional && a.required) usage += " " + a.display();
    for (const auto& a : c.args) {
        if (!a.positional || a.hidden) continue;
        const std::string form = (a.last ? "-- " : "") + a.display() + (a.repeatable ? "..." : "");
        usage += a.required ? " " + form : " [" + form + "]";
    }
    if (!c.subcommands.empty()) usage += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

namespace {

struct HelpEntry {
    std::string names;
    std::string help;
};

std::string names_of(const Arg& a) {
    if (a.positional) return a.display() + (a.repeatable ? "..." : "");
    // The blanks stand in for a missing short name, so that long names line up: "-r, --region" and
    // "    --region" both have four characters before the dashes.
    std::string s = a.short_name ? fmt::format("-{}", a.short_name) : "  ";
    if (!a.long_name.empty()) s += (a.short_name ? ", --" : "  --") + a.long_name;
    if (!a.is_flag()) s += " <" + a.value_name + ">";
    return s;
}

// The environment and default notes are added at the end of the text, so in a help of several
// lines they stand on the last one.
std::string help_of(const Arg& a, bool long_help) {
    std::string h = long_help && !a.long_help.empty() ? a.long_help : a.help;
    if (!a.env.empty()) h += fmt::format(" [env: {}]", a.env);
    if (!a.default_value.empty()) h += fmt::format(" [default: {}]", a.default_value);
    return h;
}

// An empty section leaves out its heading too. The long form puts each text, indented, below its
// names; the short form gives each entry one line in two columns.
void render_section(std::string& out, std::string_view heading, const std::vector<HelpEntry>& entries,
                    bool long_help) {
    if (entries.empty()) return;
    out += fmt::format("\n{}:\n", heading);
    if (long_help) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += "  " + entries[i].names + "\n";
            std::string_view h = entries[i].help;
            while (true) {
                auto nl = h.find('\n');
                auto line = h.substr(0, nl);
                // Empty lines are written without the indent, so the output has no trailing
                // blanks.
                out += line.empty() ? "\n" : fmt::format("          {}\n", line);
                if (nl == std::string_view::npos) break;
                h.remove_prefix(nl + 1);
            }
            if (i + 1 < entries.size()) out += "\n";
        }
        return;
    }
    // The widest entry sets the column: with names of 10 and 16 characters, the shorter is padded
    // by 6 and both texts start at the same place.
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.names.size());
    for (const auto& e : entries) {
        auto first_line = std::string_view(e.help).substr(0, e.help.find('\n'));
        out += fmt::format("  {:<{}}  {}\n", e.names, width, first_line);
    }
}

}  // namespace

std::string render_help(const Command& c, bool long_help) {
    std::string out;
    const std::string& about = long_help && !c.long_about.empty() ? c.long_about : c.about;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + render_usage(c) + "\n";

    std::vector<HelpEntry> commands;
    for (const auto& sub : c.subcommands) commands.push_back({sub.name, sub.about});
    // Mirrors the parser, which answers the word "help" itself under the same two conditions; it
    // is not among the declared subcommands.
    if (!commands.empty() && c.help_flag)
        commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});

    std::vector<HelpEntry> positionals;
    std::vector<HelpEntry> general;
    // A vector rather than a map, so the headings appear in the order in which the arguments first
    // use them.
    std::vector<std::pair<std::string, std::vector<HelpEntry>>> sections;
    bool has_long_help = false;
    for (const auto& a : c.args) {
        if (a.hidden) continue;
        if (!a.long_help.empty()) has_long_help = true;
        HelpEntry e{names_of(a), help_of(a, long_help)};
        if (a.positional) {
            positionals.push_back(std::move(e));
        } else if (a.heading.empty()) {
            general.push_back(std::move(e));
        } else {
            auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == a.heading; });
            if (it == sections.end()) {
                sections.emplace_back(a.heading, std::vector<HelpEntry>{});
                // The search gave the end position and emplace_back may move the storage, so the
                // iterator has to be taken anew.
                it = std::prev(sections.end());
            }
            it->second.push_back(std::move(e));
        }
    }
    if (c.help_flag) {
        std::string h = "Print help";
        // Points to the other help form only when a visible argument has a longer text; a longer
        // `about` alone does not bring the hint.
        if (has_long_help) h += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
        general.push_back({"-h, --help", h});
    }
    if (!c.version.empty()) general.push_back({"-V, --version", "Print version"});

    // Subcommands keep the two-column form even in the long help.
    render_section(out, "Commands", commands, false);
    render_section(out, "Arguments", positionals, long_help);
    render_section(out, "Options", general, long_help);
    for (const auto& [heading, entries] : sections) render_section(out, heading, entries, long_help);
    if (!c.after_help.empty()) out += c.after_help + "\n";
    return out;
}

}  // namespace orvek::argparse
