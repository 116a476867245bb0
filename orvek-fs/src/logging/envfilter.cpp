/*
 * Parses comma-separated log directives into filters and decides with them which records pass. A
 * directive pairs a target with a level, and the longest target that matches a record decides for
 * it. ORVEK_LOG is parsed strictly and used if it is good as a whole; otherwise the default text
 * is parsed leniently. The reloadable filter guards the active filter with a shared mutex, and the
 * toggle handle steps round a list of factories, putting each new filter into it.
 */
#include "logging/envfilter.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::logging::envfilter {

namespace lg = orvek_base::log;

namespace {

bool target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
}

std::expected<Level, std::string> parse_level_text(std::string_view s) {
    // The digit is cast straight to a level, so this relies on the numbering of the enum.
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
    Level l;
    if (lg::parse_level(s, l)) return l;
    return std::unexpected(fmt::format("invalid level `{}`", s));
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    // Matches whole path segments: `a::b` covers `a::b` and `a::b::c`, but not `a::bc`.
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string level_text(Level l) { return orvek_base::text::to_lower_ascii(lg::level_name(l)); }

}  // namespace

std::string Directive::to_string() const {
    if (target.empty()) return level_text(level);
    return target + "=" + level_text(level);
}

std::expected<Directive, std::string> parse_directive(std::string_view piece) {
    if (piece.find_first_of("[]{}") != std::string_view::npos)
        return std::unexpected(std::string("span and field selectors are not supported"));
    auto eq = piece.find('=');
    std::string_view target = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    if (eq == std::string_view::npos) {
        // A piece without `=` is tried as a level first. So `3` sets the level for every target,
        // while `net::io` fails here and becomes a target at Trace below.
        if (auto l = parse_level_text(piece)) return Directive{"", *l};
    }
    if (target.empty()) return std::unexpected(std::string("missing target"));
    for (char c : target)
        if (!target_char(c)) return std::unexpected(fmt::format("invalid target `{}`", target));
    if (eq == std::string_view::npos) return Directive{std::string(target), Level::Trace};
    auto l = parse_level_text(piece.substr(eq + 1));
    if (!l) return std::unexpected(l.error());
    return Directive{std::string(target), *l};
}

namespace {

// Calls `fn` for every non-empty piece of `text` between commas.
template <typename F>
void for_each_piece(std::string_view text, F&& fn) {
    std::size_t pos = 0;
    // After a trailing comma `pos` equals the size; the piece is then empty and is skipped, as in
    // "a,,b". The callback returns false to stop early.
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (!piece.empty() && !fn(piece)) return;
        if (comma == std::string_view::npos) return;
        pos = comma + 1;
    }
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    std::vector<Directive> out;
    std::optional<std::string> failure;
    for_each_piece(text, [&](std::string_view piece) {
        auto d = parse_directive(piece);
        if (!d) {
            // The first bad piece stops the scan and fails the whole text, so no partly read
            // filter is returned.
            failure = d.error();
            return false;
        }
        out.push_back(std::move(*d));
        return true;
    });
    if (failure) return std::unexpected(*failure);
    return Filter(std::move(out));
}

Filter Filter::parse_lenient(std::string_view text) {
    std::vector<Directive> out;
    for_each_piece(text, [&](std::string_view piece) {
        if (auto d = parse_directive(piece)) {
            out.push_back(std::move(*d));
        } else {
            // A bad piece costs one line on stderr and the others still count. If none is good,
            // the filter is empty and lets nothing through.
            auto line = fmt::format("ignoring `{}`: {}\n", lg::escape_line(piece), d.error());
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        return true;
    });
    return Filter(std::move(out));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // Two matching targets of equal length are the same text, so `>=` lets the later one win:
        // `a=1,a=4` puts `a` at level 4.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // A record that no directive matches is dropped. Off is refused by name, since as the lowest
    // level it would pass the comparison.
    return best && level != Level::Off && level <= best->level;
}

Level Filter::max_level() const noexcept {
    // This is the upper bound over all targets, not the answer for one: `a=1,b=5` gives 5, though
    // `a` stops at 1.
    Level m = Level::Off;
    for (const auto& d : directives_)
        if (d.level > m) m = d.level;
    return m;
}

std::string Filter::to_string() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out.push_back(',');
        out += d.to_string();
    }
    return out;
}

Filter env_filter_or(std::string_view default_text) {
    const char* env = std::getenv("ORVEK_LOG");
    if (env) {
        std::string_view v(env);
        bool blank = v.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
        if (orvek_base::text::is_valid_utf8(v) && !blank) {
            // A variable that is unset, blank, not UTF-8 or wrong in one piece falls through to
            // the default text.
            if (auto f = Filter::parse(v)) return std::move(*f);
        }
    }
    return Filter::parse_lenient(default_text);
}

FilterFactory make_default_filter(std::string default_text) {
    // The variable is read on each call of the factory, not when the factory is made.
    return [text = std::move(default_text)] { return env_filter_or(text); };
}

FilterFactory make_filter(Level level) {
    return [level] { return Filter({Directive{"", level}}); };
}

bool ReloadableFilter::enabled(Level level, std::string_view target) const noexcept {
    std::shared_lock lk(mu_);
    return filter_.enabled(level, target);
}

Level ReloadableFilter::max_level() const noexcept {
    std::shared_lock lk(mu_);
    return filter_.max_level();
}

void ReloadableFilter::replace(Filter f) {
    {
        std::unique_lock lk(mu_);
        // The old filter ends up in `f`, so it is destroyed after the lock is released.
        std::swap(filter_, f);
    }
    // Runs outside the lock, because max_level takes the same mutex and could not get it while
    // this thread holds it.
    lg::refresh_max_level();
}

Filter ReloadableFilter::current() const {
    std::shared_lock lk(mu_);
    return filter_;
}

std::expected<std::string, std::string> ToggleableHandle::next() {
    if (filters_.empty()) return std::unexpected(std::string("no filters to toggle"));
    // Wraps round, so with three filters index 2 goes to 0. A single filter is built afresh each
    // time.
    index_ = (index_ + 1) % filters_.size();
    Filter f = filters_[index_]();
    std::string text = f.to_string();
    // The handle does not keep the filter layer alive, so the layer may be gone by now; the index
    // has moved on even then.
    auto target = handle_.lock();
    if (!target) return std::unexpected(std::string("the subscriber is gone"));
    target->replace(std::move(f));
    return text;
}

std::pair<std::shared_ptr<ReloadableFilter>, ToggleableHandle> toggleable(std::vector<FilterFactory> filters) {
    // The first factory runs before the list is moved into the handle. With an empty list the
    // layer gets a default filter, and next() then reports an error.
    auto layer = std::make_shared<ReloadableFilter>(filters.empty() ? Filter() : filters.front()());
    ToggleableHandle h(std::move(filters), layer);
    return {std::move(layer), std::move(h)};
}

}  // namespace orvek_fs::logging::envfilter
