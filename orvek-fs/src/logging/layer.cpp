/*
 * Passes log events and span changes to the layers in order, and formats events as single lines
 * for a file or terminal. Only events are checked against the global filter here; span callbacks
 * go straight to the layers. FmtLayer renders a span's fields when the span is created or recorded
 * to, keeps that text on the span as an extension, and reuses it for each event inside the span.
 * The finished line goes to a LineWriter.
 */
#include "logging/layer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/format.hpp"
#include "orvek_base/time_fmt.hpp"

namespace orvek_fs::logging {

namespace lg = orvek_base::log;

void LayeredSubscriber::on_event(const lg::Event& event) {
    if (!filter_->enabled(event.level, event.target)) return;
    for (auto& l : layers_) l->on_event(event);
}

void LayeredSubscriber::on_span_new(const lg::SpanData& span) {
    for (auto& l : layers_) l->on_span_new(span);
}

void LayeredSubscriber::on_span_record(const lg::SpanData& span, const lg::Field& field) {
    for (auto& l : layers_) l->on_span_record(span, field);
}

void LayeredSubscriber::on_span_close(const lg::SpanData& span) {
    for (auto& l : layers_) l->on_span_close(span);
}

std::vector<const lg::SpanData*> span_scope(const lg::SpanData* innermost) {
    std::vector<const lg::SpanData*> out;
    // Collects from the innermost span up through its parents, then reverses: for "read" inside
    // "request" the walk gives read, request and the result is request, read.
    for (auto* s = innermost; s; s = s->parent().get()) out.push_back(s);
    return {out.rbegin(), out.rend()};
}

FdWriter::~FdWriter() {
    // Standard output is passed with owns_ false, so destroying its writer leaves the descriptor
    // open.
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdWriter::write_line(std::string_view line) {
    // The lock is held across the whole loop because one record may need several write calls;
    // otherwise another thread's record could land between the parts.
    std::lock_guard lk(mu_);
    while (!line.empty()) {
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        // Gives up on the rest of the record; parts already written stay in the output.
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// The fields of one span as this layer writes them, formatted once at creation and extended
// at each recording. One type per styling, so the file and the terminal keep their own.
template <bool Ansi>
struct FmtFields {
    // Guards text, since one thread may record a field while another formats an event in the same
    // span.
    std::mutex mu;
    std::string text;
};

template <bool Ansi>
void fields_new(const lg::SpanData& span) {
    // The text is complete before the extension is attached to the span, so filling it needs no
    // lock.
    auto ext = std::make_shared<FmtFields<Ansi>>();
    append_fields(ext->text, span.fields(), FieldStyle::Debug, Ansi);
    span.insert_extension(std::move(ext));
}

// Recording appends and does not replace: a field a=1 recorded again as 2 leaves "a=1 a=2".
template <bool Ansi>
void fields_record(const lg::SpanData& span, const lg::Field& field) {
    auto ext = span.extension<FmtFields<Ansi>>();
    if (!ext) ext = span.insert_extension(std::make_shared<FmtFields<Ansi>>());
    std::lock_guard lk(ext->mu);
    append_field(ext->text, field, FieldStyle::Debug, Ansi);
}

// Returns a copy made under the lock, so the caller can use the text after the lock is released.
template <bool Ansi>
std::string fields_text(const lg::SpanData& span) {
    auto ext = span.extension<FmtFields<Ansi>>();
    if (!ext) return {};
    std::lock_guard lk(ext->mu);
    return ext->text;
}

std::string_view level_colour(lg::Level l) {
    switch (l) {
    case lg::Level::Error: return "\x1b[31m";
    case lg::Level::Warn: return "\x1b[33m";
    case lg::Level::Info: return "\x1b[32m";
    case lg::Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
    }
}

}  // namespace

void FmtLayer::on_span_new(const lg::SpanData& span) {
    ansi_ ? fields_new<true>(span) : fields_new<false>(span);
}

void FmtLayer::on_span_record(const lg::SpanData& span, const lg::Field& field) {
    ansi_ ? fields_record<true>(span, field) : fields_record<false>(span, field);
}

void FmtLayer::on_event(const lg::Event& event) { out_->write_line(format(event)); }

std::string FmtLayer::format(const lg::Event& event) const {
    auto c = orvek_base::time_fmt::to_civil(orvek_base::time_fmt::to_nanos(event.time));
    std::string out;
    out.reserve(128 + event.message.size());
    // Nanoseconds are cut to microseconds, not rounded: 6999 becomes "000006". The level is padded
    // on the left to five characters, which keeps the columns after it aligned.
    auto time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute,
                            c.second, c.nanos / 1000);
    auto level = fmt::format("{:>5}", lg::level_name(event.level));
    if (ansi_) {
        out += fmt::format("{}{}{} {}{}{} ", ansi::kDim, time, ansi::kReset, level_colour(event.level), level,
                           ansi::kReset);
    } else {
        out += time;
        out.push_back(' ');
        out += level;
        out.push_back(' ');
    }
    // This is the number of the thread that runs format, which is the one that delivered the
    // event.
    out += thread_id_text(thread_number());
    out.push_back(' ');
    auto scope = span_scope(event.span);
    // Each span adds its name, its fields in braces if it has some, and a colon: request with id=1
    // around a bare read gives "request{id=1}:read:". In colour, bold is switched off around the
    // fields because they carry their own codes.
    for (auto* s : scope) {
        auto fields = ansi_ ? fields_text<true>(*s) : fields_text<false>(*s);
        if (ansi_) out += ansi::kBold;
        out += s->name();
        if (!fields.empty()) {
            out.push_back('{');
            if (ansi_) out += ansi::kReset;
            out += fields;
            if (ansi_) out += ansi::kBold;
            out.push_back('}');
        }
        if (ansi_) {
            out += ansi::kReset;
            out += ansi::kDim;
            out.push_back(':');
            out += ansi::kReset;
        } else {
            out.push_back(':');
        }
    }
    if (!scope.empty()) out.push_back(' ');
    out += event.target;
    if (ansi_) out += fmt::format("{}:{} ", ansi::kDim, ansi::kReset);
    else out += ": ";
    // The body is built in its own buffer because append_field puts a space before a field when
    // the buffer is not empty. With an empty message the first field therefore follows the
    // target's ": " without a second space.
    std::string body;
    append_field(body, lg::Field("message", lg::Value(std::string(event.message))), FieldStyle::Debug, ansi_);
    for (const auto& f : event.fields) {
        append_field(body, f, FieldStyle::Debug, ansi_);
    }
    out += body;
    out.push_back('\n');
    return out;
}

bool stdout_supports_color() {
    // A non-empty NO_COLOR is tested first and so wins over FORCE_COLOR; an empty one is ignored.
    if (const char* v = std::getenv("NO_COLOR"); v && *v) return false;
    // The values "0" and "false" do not switch colour off; they fall through to the terminal
    // checks below.
    if (const char* v = std::getenv("FORCE_COLOR"); v && std::string_view(v) != "0" && std::string_view(v) != "false")
        return true;
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::string_view(term) != "dumb";
}

}  // namespace orvek_fs::logging
