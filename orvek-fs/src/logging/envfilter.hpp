#pragma once
// Level filters from directive text ("warn,orvek=info,orvek_fs::metrics=off"), the reloadable
// global filter, and the cycle of filters that SIGUSR2 steps through.
//
// A directive is a level (every target), a target and "=" and a level (that target and every
// target below it in the module path), or a bare target (everything of that target). For a
// record, the directive with the longest matching target decides; with none it is off.
// Levels: off, error, warn, info, debug, trace (any letter case), or 0 to 5.

#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/log.hpp"

namespace orvek_fs::logging::envfilter {

using orvek_base::log::Level;

struct Directive {
    std::string target;  // empty: every target
    Level level;
    std::string to_string() const;
};

class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

    // Strict: the first piece that does not parse fails the whole text (its reason).
    static std::expected<Filter, std::string> parse(std::string_view text);
    // Lenient: pieces that fail are dropped with one line on standard error.
    static Filter parse_lenient(std::string_view text);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive enables (Off when none does).
    Level max_level() const noexcept;
    // True when some directive selects on span field values (never, in this grammar).
    bool has_field_selectors() const noexcept { return false; }
    // The directives joined by ",".
    std::string to_string() const;
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
};

// One directive, or why it does not parse.
std::expected<Directive, std::string> parse_directive(std::string_view piece);

// The filter of ORVEK_LOG when it is set to a valid, non-blank list, else of `default_text`.
Filter env_filter_or(std::string_view default_text);

using FilterFactory = std::function<Filter()>;
// Calls env_filter_or(default_text) on every call: ORVEK_LOG is read again each time.
FilterFactory make_default_filter(std::string default_text);
// The filter whose only directive is `level` ("debug", "trace").
FilterFactory make_filter(Level level);

// The global filter of the subscriber; replaced while the subscriber runs.
class ReloadableFilter {
public:
    explicit ReloadableFilter(Filter f) : filter_(std::move(f)) {}
    bool enabled(Level level, std::string_view target) const noexcept;
    Level max_level() const noexcept;
    void replace(Filter f);
    Filter current() const;

private:
    mutable std::shared_mutex mu_;
    Filter filter_;
};

// Steps through the filter cycle; owned by the verbosity toggle thread.
class ToggleableHandle {
public:
    ToggleableHandle(std::vector<FilterFactory> filters, std::weak_ptr<ReloadableFilter> handle)
        : filters_(std::move(filters)), handle_(std::move(handle)) {}
    // Moves to the next filter of the cycle (the position moves even when this fails),
    // installs it and returns its text form.
    std::expected<std::string, std::string> next();
    std::size_t index() const noexcept { return index_; }

private:
    std::size_t index_ = 0;
    std::vector<FilterFactory> filters_;
    std::weak_ptr<ReloadableFilter> handle_;
};

// Calls the first factory once and returns the reloadable filter with a handle over it.
std::pair<std::shared_ptr<ReloadableFilter>, ToggleableHandle> toggleable(std::vector<FilterFactory> filters);

}  // namespace orvek_fs::logging::envfilter
