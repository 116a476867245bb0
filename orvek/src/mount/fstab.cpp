/*
 * Turns the command line that mount(8) hands to a mount program into the same cli::CliArgs that
 * the normal form yields. parse_fstab_args drives it: the definition from fstab_command parses the
 * words, with split_commas cutting up the -o value, then validate_options refuses what the fstab
 * form may not say. The words that remain are renamed to long options and parsed again by
 * cli::mount_command, so option values are checked in one place. What the rewritten list cannot
 * carry, such as noexec and -f, is put on the result afterwards.
 */
#include "mount/fstab.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek::fstab {

using argparse::Arg;

namespace {

// What mount(8) passes a mount.TYPE program between the mount point and -o.
bool is_mount_flag(std::string_view a) noexcept { return a == "-s" || a == "-f" || a == "-n" || a == "-v"; }

}  // namespace

// The words between the mount point and -o must all be mount(8) flags, so "orvek b /mnt -s -o ro"
// matches and "orvek b /mnt -o ro -s" does not.
bool is_fstab_form(std::span<const std::string> argv) noexcept {
    // Five words are the least: program, bucket, directory, -o and its value. The size test comes
    // first because size() - 2 would wrap on a shorter list and begin() + 3 could pass end() - 2.
    if (argv.size() < 5 || argv[argv.size() - 2] != "-o") return false;
    return std::all_of(argv.begin() + 3, argv.end() - 2, [](const auto& a) { return is_mount_flag(a); });
}

namespace {

// Length of the UTF-8 sequence that a lead byte announces; 0xC3 >> 5 is 6, so it gives 2. A stray
// continuation byte counts as 1, which keeps the caller's loop moving forward.
std::size_t utf8_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

}  // namespace

// `segment` is where the text not yet copied begins, and `item` holds the pieces copied before it.
// For "a\,b,c" the escaped comma at index 2 copies "a" and sets segment to 2; the plain comma at
// index 4 appends ",b" and pushes "a,b"; the end of the text pushes "c".
std::expected<std::vector<std::string>, std::string> split_commas(std::string_view text) {
    std::vector<std::string> items;
    std::string item;
    std::size_t segment = 0;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        // Stepping by whole characters lets the error text show a complete one. The minimum stops
        // a sequence cut off by the end of the text from reaching past it.
        const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string_view ch = text.substr(i, len);
        if (escaped) {
            if (ch != "," && ch != "\\" && ch != "\"")
                return std::unexpected(fmt::format("Unexpected character after backslash escape - found {} at index {}",
                                                   ch, i));
            // The backslash goes, the escaped character stays in the item.
            item.append(text.substr(segment, i - 1 - segment));
            // The segment restarts at the escaped character itself, not after it, so the next copy
            // includes it.
            segment = i;
        } else if (ch == ",") {
            item.append(text.substr(segment, i - segment));
            items.push_back(std::move(item));
            // A moved-from string has an unspecified value, so it is emptied before it collects
            // the next item.
            item.clear();
            segment = i + 1;
        } else if (ch == "\"") {
            return std::unexpected(
                fmt::format("Unexpected '\"' found at index {} - perhaps you meant to escape it with \\", i));
        }
        // A backslash opens an escape unless it is itself escaped. In "a\\,b" the second backslash
        // resets the flag, so the comma after it still splits.
        escaped = !escaped && ch == "\\";
        i += len;
    }
    if (escaped) return std::unexpected(std::string("Unexpected end of string after '\\'"));
    item.append(text.substr(segment));
    // The last item is pushed even when empty: "a," gives "a" and "", and an empty text gives one
    // empty item.
    items.push_back(std::move(item));
    return items;
}

// Works on the words as the user wrote them, so it has to run before any are dropped or renamed.
// The first rule broken decides the error.
std::expected<void, std::pair<OptionErrorKind, std::string>> validate_options(const std::vector<std::string>& options) {
    auto has = [&](std::string_view w) { return std::find(options.begin(), options.end(), w) != options.end(); };
    // rename_option puts "--" before a word, so one that brings its own dashes would come out as
    // "----debug". Empty words are passed over because front() needs a character.
    if (std::any_of(options.begin(), options.end(), [](const auto& o) { return !o.empty() && o.front() == '-'; }))
        return std::unexpected(std::pair(OptionErrorKind::InvalidValue,
                                         "Cannot prefix arguments with `--` when using fstab style arguments."));
    // This clash can be seen only here: rw is dropped from the rewrite, after which ro would win
    // unnoticed.
    if (has("ro") && has("rw"))
        return std::unexpected(
            std::pair(OptionErrorKind::ArgumentConflict, "Cannot use 'ro' flag combined with 'rw' flag."));
    if (has("foreground"))
        return std::unexpected(std::pair(OptionErrorKind::InvalidValue,
                                         "Cannot use 'foreground' flag when using fstab style arguments."));
    if (has("read-only"))
        return std::unexpected(std::pair(OptionErrorKind::InvalidValue,
                                         "Cannot use 'read-only' flag when using fstab style arguments. Use 'ro' instead"));
    return {};
}

namespace {

// Words that only the system's mount machinery understands, and generic mount flags that the
// mount always has (nodev, nosuid, noatime) or that change nothing on it.
bool is_dropped(std::string_view word) {
    // The array size must equal the number of words. A larger one would add empty entries, and an
    // empty option word would then count as dropped. exec and noexec stay out of the rewrite, but
    // parse_fstab_args reads them first.
    static constexpr std::array<std::string_view, 17> kDropped = {
        "rw",      "auto",   "noauto",   "user", "users",   "nouser",     "nofail", "nodev", "nosuid",
        "_netdev", "defaults", "exec", "noatime", "atime", "relatime", "nodiratime", "noexec"};
    return word.starts_with("x-") || std::find(kDropped.begin(), kDropped.end(), word) != kDropped.end();
}

// Whether the normal form has the long option that a rewritten word names.
bool names_an_option(std::string_view rewritten) {
    // Takes the part between the leading "--" and the first "=": for "--local=/x" the "=" is at 7,
    // so 5 characters from index 2 give "local". The argument must start with "--", as
    // rename_option ensures.
    auto name = rewritten.substr(2, rewritten.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                  : rewritten.find('=') - 2);
    for (const auto& a : cli::mount_command().args) {
        if (a.positional) continue;
        if (a.long_name == name || std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end()) return true;
    }
    return false;
}

}  // namespace

std::string rename_option(std::string_view word) {
    if (word == "ro") return "--read-only";
    // Both prefixes are 12 characters long, so one offset serves both spellings.
    if (word.starts_with("staging_dir=") || word.starts_with("staging-dir="))
        return "--local=" + std::string(word.substr(12));
    return "--" + std::string(word);
}

std::vector<std::string> into_cli_arg_list(const FsTabCliArgs& args, std::string program_name) {
    std::vector<std::string> out{std::move(program_name), args.bucket_name, args.mount_point};
    for (const auto& o : args.options)
        if (!is_dropped(o)) out.push_back(rename_option(o));
    return out;
}

const argparse::Command& fstab_command() {
    // Built once, on the first call; later calls and the error reports share the same object.
    static const argparse::Command c = [] {
        argparse::Command c;
        c.name = "orvek";
        c.help_flag = false;
        c.args.push_back(Arg::positional_arg("bucket_name", "BUCKET_NAME").as_required());
        c.args.push_back(Arg::positional_arg("mount_point", "DIRECTORY").as_required());
        Arg o = Arg::option("options", "", "OPTIONS").with_short('o').as_required();
        // With split_commas as the value parser, a bad escape is reported by the parse itself, and
        // the value is stored as a vector of words.
        o.parser = argparse::value_parser(split_commas);
        c.args.push_back(std::move(o));
        // What mount(8) passes along: sloppy, fake, no mtab, verbose.
        for (auto [id, letter] : {std::pair{"sloppy", 's'}, {"fake", 'f'}, {"no_mtab", 'n'}, {"verbose", 'v'}}) {
            Arg f = Arg::flag(id, "").with_short(letter);
            f.hidden = true;
            c.args.push_back(std::move(f));
        }
        return c;
    }();
    return c;
}

std::expected<cli::CliArgs, argparse::Report> parse_fstab_args(std::span<const std::string> argv) {
    auto m = argparse::parse(fstab_command(), argv);
    if (!m) return std::unexpected(std::move(m.error()));
    // The three values are dereferenced unchecked because their arguments are marked required, so
    // a parse that succeeded has them.
    FsTabCliArgs fstab{*m->get<std::string>("bucket_name"), *m->get<std::string>("mount_point"),
                       *m->get<std::vector<std::string>>("options")};
    if (auto v = validate_options(fstab.options); !v)
        return std::unexpected(argparse::error_report(fstab_command(), v.error().second));
    // Words that name no option are refused here, in the fstab form's terms; a sloppy mount
    // (mount -s) leaves them out instead.
    std::vector<std::string> kept;
    // A word is moved only when it is kept, so the error text below can still quote it. With
    // "ro,bogus" the parse fails and names bogus; under -s only ro goes on.
    for (auto& word : fstab.options) {
        if (word.empty() || is_dropped(word) || names_an_option(rename_option(word))) {
            kept.push_back(std::move(word));
        } else if (!m->flag("sloppy")) {
            return std::unexpected(argparse::error_report(
                fstab_command(), fmt::format("unknown mount option '{}' in -o <OPTIONS>", word)));
        }
    }
    // The last of noexec and exec counts, as with mount(8).
    bool no_exec = false;
    // Read from the kept words, since into_cli_arg_list drops both. "noexec,exec" ends as false
    // and "exec,noexec" as true.
    for (const auto& w : kept) {
        if (w == "noexec" || w == "exec") no_exec = w == "noexec";
    }
    fstab.options = std::move(kept);
    // A program name that is no text cannot lead the rewritten list; the command's own name can.
    std::string program = !argv.empty() && orvek_base::text::is_valid_utf8(argv[0]) ? argv[0] : "orvek";
    auto rewritten = into_cli_arg_list(fstab, std::move(program));
    auto normal = argparse::parse(cli::mount_command(), rewritten);
    if (!normal) return std::unexpected(std::move(normal.error()));
    auto args = cli::cli_args_from_matches(*normal);
    // These are set after the second parse because nothing in the rewritten list stands for them:
    // noexec was dropped from it, and -f belongs to the first parse.
    args.is_fstab = true;
    args.foreground = false;
    args.no_exec = no_exec;
    args.fake = m->flag("fake");
    return args;
}

}  // namespace orvek::fstab
