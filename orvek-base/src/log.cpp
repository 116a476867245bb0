/*
 * Routes log events and spans to one process-wide subscriber, which can be swapped at run time. A
 * cached maximum level rejects most disabled calls before the subscriber is loaded. Each thread
 * has its own current span: a guard installs it and puts the earlier one back, new spans take it
 * as parent, and events point to it. Spans are shared objects that keep their parent alive and
 * tell the subscriber when they close. A capturing subscriber stores events as plain strings for
 * later lookup.
 */
#include "orvek_base/log.hpp"

#include <optional>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_base::log {

namespace detail {
// Caches the subscriber's max_level(), or 0 without a subscriber. It changes only in
// set_subscriber and refresh_max_level.
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {

std::mutex g_sub_mu;
std::atomic<std::shared_ptr<Subscriber>> g_sub;  // writes under g_sub_mu
std::atomic<std::uint64_t> g_next_span_id{1};
// Holds a reference, so the current span stays alive while it is installed. A new thread starts
// with none.
thread_local std::shared_ptr<SpanData> t_current;

std::shared_ptr<Subscriber> load_sub() { return g_sub.load(std::memory_order_acquire); }

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "OFF";
}

bool parse_level(std::string_view text, Level& out) noexcept {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (auto [name, level] : kNames) {
        // The match ignores ASCII case; on failure `out` keeps its old value.
        if (text::iequals_ascii(text, name)) {
            out = level;
            return true;
        }
    }
    return false;
}

std::string Value::render() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Only std::string values are quoted; Display text goes out as it is, and an empty
            // value becomes an empty string.
            if constexpr (std::is_same_v<T, Empty>) return "";
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>) return text::quote(v);
            else if constexpr (std::is_same_v<T, Display>) return v.text;
            else return fmt::format("{}", v);
        },
        v_);
}

SpanData::SpanData(Level level, std::string target, std::string name, std::vector<Field> fields,
                   std::shared_ptr<SpanData> parent)
    : level_(level), target_(std::move(target)), name_(std::move(name)), parent_(std::move(parent)),
      id_(g_next_span_id.fetch_add(1)), fields_(std::move(fields)) {}

// Runs when the last reference goes. The subscriber told is the one installed now, which may not
// be the one that saw the span open. A parent closes after its children, since each child holds a
// reference to it.
SpanData::~SpanData() {
    if (auto s = load_sub()) s->on_span_close(*this);
}

// Overwrites the first field of that name and never adds one; an unknown name is ignored without
// telling the subscriber.
void SpanData::record(std::string_view field, Value value) {
    std::optional<Field> recorded;
    {
        std::lock_guard lk(mu_);
        for (auto& f : fields_) {
            if (f.name == field) {
                f.value = value;
                // Copied out so that the subscriber is called after mu_ is released; its callback
                // may then call fields(), which takes mu_ itself.
                recorded.emplace(f.name, std::move(value));
                break;
            }
        }
    }
    if (!recorded) return;
    if (auto s = load_sub()) s->on_span_record(*this, *recorded);
}

std::shared_ptr<void> SpanData::find_extension(const std::type_info& type) const {
    std::lock_guard lk(mu_);
    for (auto& [t, v] : extensions_)
        if (*t == type) return v;
    return nullptr;
}

// The first value stored for a type wins. Callers must go on with the returned pointer, since a
// racing thread may have stored its own value first.
std::shared_ptr<void> SpanData::put_extension(const std::type_info& type, std::shared_ptr<void> value) const {
    std::lock_guard lk(mu_);
    for (auto& [t, v] : extensions_)
        if (*t == type) return v;
    extensions_.emplace_back(&type, value);
    return value;
}

bool SpanData::has_field(std::string_view field) const {
    std::lock_guard lk(mu_);
    for (auto& f : fields_)
        if (f.name == field) return true;
    return false;
}

std::vector<Field> SpanData::fields() const {
    std::lock_guard lk(mu_);
    return fields_;
}

// A null span leaves the thread's current span alone. Otherwise the old one is parked here until
// destruction, so guards must end on the thread that made them, in reverse order of creation.
SpanGuard::SpanGuard(std::shared_ptr<SpanData> d) : active_(d != nullptr) {
    if (active_) {
        previous_ = std::move(t_current);
        t_current = std::move(d);
    }
}

SpanGuard::~SpanGuard() {
    if (active_) t_current = std::move(previous_);
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> s) {
    // The swap and the level update share one lock, so two concurrent calls cannot leave one
    // subscriber installed with the other's level.
    std::lock_guard lk(g_sub_mu);
    auto prev = g_sub.exchange(s);
    auto& cur = s;
    detail::g_max_level.store(cur ? static_cast<std::uint8_t>(cur->max_level()) : 0);
    return prev;
}

std::shared_ptr<Subscriber> subscriber() { return load_sub(); }

// Needed after the installed subscriber changes its max_level(), because the cached value does not
// follow by itself.
void refresh_max_level() {
    std::lock_guard lk(g_sub_mu);
    auto cur = g_sub.load();
    detail::g_max_level.store(cur ? static_cast<std::uint8_t>(cur->max_level()) : 0);
}

bool enabled(Level level, std::string_view target) noexcept {
    // The cached level is tested first, so a filtered call never loads the shared pointer.
    if (level == Level::Off || !level_passes(level)) return false;
    auto s = load_sub();
    return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    auto s = load_sub();
    if (!s) return;
    // No level check happens here; callers are expected to have asked enabled(). The span pointer
    // is borrowed from t_current, so a subscriber that keeps events has to copy what it needs.
    Event ev{level, target, message, fields, t_current.get(), std::chrono::system_clock::now()};
    s->on_event(ev);
}

Span span_with_parent(const Span& parent, Level level, std::string_view target, std::string_view name,
                      std::vector<Field> fields) {
    // A disabled span is an empty Span, and spans opened under it by span_with_parent get no
    // parent.
    if (!enabled(level, target)) return Span();
    auto d = std::make_shared<SpanData>(level, std::string(target), std::string(name), std::move(fields),
                                        parent.data());
    if (auto s = load_sub()) s->on_span_new(*d);
    return Span(std::move(d));
}

Span span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    return span_with_parent(Span(t_current), level, target, name, std::move(fields));
}

Span current_span() { return Span(t_current); }

void record_name(const Span& span, std::string_view name) {
    // record() would ignore a missing field anyway; the check saves building the value.
    if (span.data() && span.data()->has_field("name")) span.data()->record("name", Value(std::string(name)));
}

void record_name(std::string_view name) { record_name(Span(t_current), name); }

// Keeps text on one line and free of terminal control codes. A newline becomes backslash n and
// byte 0x1b becomes \x1b, while tabs and other UTF-8 text pass unchanged.
std::string escape_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F, NEL among them) in their UTF-8 form.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// ---- CaptureSubscriber ------------------------------------------------------------------

const std::string* CaptureSubscriber::Record::field(std::string_view name) const {
    // The result points into this record, so it must not outlive it.
    for (auto& [k, v] : fields)
        if (k == name) return &v;
    return nullptr;
}

void CaptureSubscriber::on_event(const Event& event) {
    Record r;
    r.level = event.level;
    r.target = std::string(event.target);
    r.message = std::string(event.message);
    for (auto& f : event.fields) r.fields.emplace_back(f.name, f.value.render());
    if (event.span) {
        // Fields that were declared but never given a value are left out.
        for (auto& f : event.span->fields())
            if (!f.value.is_empty()) r.span_fields.emplace_back(f.name, f.value.render());
        // Walks from the innermost span outwards and inserts at the front, so the names end up
        // root first.
        for (const SpanData* s = event.span; s; s = s->parent().get()) r.spans.insert(r.spans.begin(), s->name());
    }
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
}

std::vector<CaptureSubscriber::Record> CaptureSubscriber::records() const {
    std::lock_guard lk(mu_);
    return records_;
}

std::vector<CaptureSubscriber::Record> CaptureSubscriber::find(std::string_view needle,
                                                               std::string_view target) const {
    std::lock_guard lk(mu_);
    std::vector<Record> out;
    // An empty target matches every record, and so does an empty needle.
    for (auto& r : records_)
        if (r.message.find(needle) != std::string::npos && (target.empty() || r.target == target)) out.push_back(r);
    return out;
}

void CaptureSubscriber::clear() {
    std::lock_guard lk(mu_);
    records_.clear();
}

}  // namespace orvek_base::log
