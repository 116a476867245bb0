#pragma once
// The logging facade: leveled, targeted, structured records and spans, with a cheap enabled
// check before any formatting. Sinks and filters are subscribers installed at start-up; tests
// install a CaptureSubscriber.
//
//   ORVEK_WARN("orvek_fs::superblock", fmt::format("inode {} vanished", ino), {{"ino", ino}});
//
// Spans: a thread has a current span (entered with Span::enter). Never keep a SpanGuard across
// co_await: pass the Span to the coroutine and record into it directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

namespace orvek_base::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;
// Lower-case names; nullopt-like Off for unknown text is not offered: returns false.
bool parse_level(std::string_view text, Level& out) noexcept;

// A recorded value. Text is shown in debug form (quoted, escaped); Display text as it is.
struct Display {
    std::string text;
};
struct Empty {};  // declared in a span, not yet recorded

class Value {
public:
    using Storage = std::variant<Empty, bool, std::int64_t, std::uint64_t, double, std::string, Display>;

    Value() = default;
    Value(Empty) {}
    Value(bool v) : v_(v) {}
    template <typename T>
        requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
    Value(T v) : v_(static_cast<std::int64_t>(v)) {}
    template <typename T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Display v) : v_(std::move(v)) {}

    const Storage& storage() const noexcept { return v_; }
    bool is_empty() const noexcept { return std::holds_alternative<Empty>(v_); }
    // name=value rendering of the value half: text quoted and escaped, numbers in decimal.
    std::string render() const;

private:
    Storage v_;
};

struct Field {
    std::string name;
    Value value;
    Field(std::string_view n, Value v) : name(n), value(std::move(v)) {}
};

class SpanData {
public:
    SpanData(Level level, std::string target, std::string name, std::vector<Field> fields,
             std::shared_ptr<SpanData> parent);
    // The span closes when its last handle goes (children hold their parent): the subscriber
    // is told then.
    ~SpanData();
    SpanData(const SpanData&) = delete;
    SpanData& operator=(const SpanData&) = delete;

    Level level() const noexcept { return level_; }
    const std::string& target() const noexcept { return target_; }
    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<SpanData>& parent() const noexcept { return parent_; }
    std::uint64_t id() const noexcept { return id_; }

    // Sets a field the span declared; a field it did not declare is ignored.
    void record(std::string_view field, Value value);
    bool has_field(std::string_view field) const;
    std::vector<Field> fields() const;

    // Data a subscriber keeps with the span (pre-formatted fields, a start time): one slot per
    // type, set once. The value's own members need their own synchronisation.
    template <typename T>
    std::shared_ptr<T> extension() const {
        return std::static_pointer_cast<T>(find_extension(typeid(T)));
    }
    // Stores `value` unless the slot is taken; returns what the slot holds afterwards.
    template <typename T>
    std::shared_ptr<T> insert_extension(std::shared_ptr<T> value) const {
        return std::static_pointer_cast<T>(put_extension(typeid(T), std::move(value)));
    }

private:
    std::shared_ptr<void> find_extension(const std::type_info& type) const;
    std::shared_ptr<void> put_extension(const std::type_info& type, std::shared_ptr<void> value) const;

    Level level_;
    std::string target_;
    std::string name_;
    std::shared_ptr<SpanData> parent_;
    std::uint64_t id_;
    mutable std::mutex mu_;
    std::vector<Field> fields_;
    mutable std::vector<std::pair<const std::type_info*, std::shared_ptr<void>>> extensions_;  // under mu_
};

class SpanGuard;

class Span {
public:
    Span() = default;  // the disabled span
    explicit Span(std::shared_ptr<SpanData> d) : d_(std::move(d)) {}

    bool is_none() const noexcept { return !d_; }
    const std::shared_ptr<SpanData>& data() const noexcept { return d_; }
    void record(std::string_view field, Value value) const {
        if (d_) d_->record(field, std::move(value));
    }
    [[nodiscard]] SpanGuard enter() const;

private:
    std::shared_ptr<SpanData> d_;
};

// Makes a span current on this thread until destroyed.
class SpanGuard {
public:
    explicit SpanGuard(std::shared_ptr<SpanData> d);
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

private:
    std::shared_ptr<SpanData> previous_;
    bool active_;
};

inline SpanGuard Span::enter() const { return SpanGuard(d_); }

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
    const SpanData* span;  // the current span, or null
    std::chrono::system_clock::time_point time;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // The most verbose level this subscriber may ever want; a cheap global pre-check.
    virtual Level max_level() const noexcept = 0;
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void on_event(const Event& event) = 0;
    virtual void on_span_new(const SpanData&) {}
    // A declared field of a live span was recorded (after creation).
    virtual void on_span_record(const SpanData&, const Field&) {}
    // The span's last handle went.
    virtual void on_span_close(const SpanData&) {}
};

// The one escaping of text from outside (messages, names, keys) for log lines: CR, LF and every
// other control character (C0 but tab, DEL, C1) become visible escapes ("\r", "\n", "\x1b",
// "\u{85}"), so that no such text can start a forged record in any sink.
std::string escape_line(std::string_view text);

// Installs the process-wide subscriber (null: logging off). Returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> s);
std::shared_ptr<Subscriber> subscriber();
// Call after a subscriber changed what it enables (filter reload).
void refresh_max_level();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

inline bool level_passes(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target) noexcept;

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// A span under the current one (or `parent` when given); the disabled span when no
// subscriber wants it.
Span span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
Span span_with_parent(const Span& parent, Level level, std::string_view target, std::string_view name,
                      std::vector<Field> fields = {});
Span current_span();

// Records `name` into the field "name" of the current span, when it declares one.
void record_name(std::string_view name);
void record_name(const Span& span, std::string_view name);

// ---- Test support -----------------------------------------------------------------------

class CaptureSubscriber final : public Subscriber {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;  // rendered values
        std::vector<std::string> spans;                           // outermost first
        std::vector<std::pair<std::string, std::string>> span_fields;  // of the innermost span

        // Rendered value of a field, or null.
        const std::string* field(std::string_view name) const;
    };

    explicit CaptureSubscriber(Level threshold = Level::Trace) : threshold_(threshold) {}

    Level max_level() const noexcept override { return threshold_; }
    bool enabled(Level level, std::string_view) const noexcept override { return level <= threshold_; }
    void on_event(const Event& event) override;

    std::vector<Record> records() const;
    // Records whose message contains `needle` (and whose target matches, when given).
    std::vector<Record> find(std::string_view needle, std::string_view target = {}) const;
    void clear();

private:
    Level threshold_;
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

// Installs a subscriber for the guard's lifetime.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(std::shared_ptr<Subscriber> s) : previous_(set_subscriber(std::move(s))) {}
    ~ScopedSubscriber() { set_subscriber(std::move(previous_)); }
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<Subscriber> previous_;
};

}  // namespace orvek_base::log

// The message and fields are evaluated only when the record is enabled.
#define ORVEK_LOG(level, target, ...)                                              \
    do {                                                                           \
        if (::orvek_base::log::level_passes(level) && ::orvek_base::log::enabled(level, target)) \
            ::orvek_base::log::emit(level, target, __VA_ARGS__);                   \
    } while (0)
#define ORVEK_ERROR(target, ...) ORVEK_LOG(::orvek_base::log::Level::Error, target, __VA_ARGS__)
#define ORVEK_WARN(target, ...) ORVEK_LOG(::orvek_base::log::Level::Warn, target, __VA_ARGS__)
#define ORVEK_INFO(target, ...) ORVEK_LOG(::orvek_base::log::Level::Info, target, __VA_ARGS__)
#define ORVEK_DEBUG(target, ...) ORVEK_LOG(::orvek_base::log::Level::Debug, target, __VA_ARGS__)
#define ORVEK_TRACE(target, ...) ORVEK_LOG(::orvek_base::log::Level::Trace, target, __VA_ARGS__)
