/*
 * Formats log events as syslog lines and hands them to the local daemon over a Unix socket.
 * SyslogLayer caches each span's formatted fields as an extension on the span, and on_event joins
 * them with the event's own text, adds the RFC 3164 header and passes the line to SyslogWriter
 * under a mutex. The writer sends without waiting: a datagram goes whole or not at all, while a
 * stream may keep the rest of a record in pending_ until a later send. Refused lines are counted.
 */
#include "logging/syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/format.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/time_fmt.hpp"

namespace orvek_fs::logging::syslog {

namespace lg = orvek_base::log;

namespace {

constexpr std::size_t kStreamBuffer = 8 * 1024;
constexpr int kFacilityUser = 8;

std::expected<int, std::error_code> connect_unix(const std::string& path, int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the zeroed addr supplies, so a path
    // exactly as long as sun_path is refused too.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    return fd;
}

// Syslog severities: 3 error, 4 warning, 6 informational, 7 debug. They fit in the low three bits,
// so OR-ing them with the facility acts as addition: Info gives 8 | 6 = 14.
int severity(lg::Level l) {
    switch (l) {
    case lg::Level::Error: return 3;
    case lg::Level::Warn: return 4;
    case lg::Level::Info: return 6;
    default: return 7;
    }
}

// The span's fields as the syslog line shows them, formatted once.
struct FormattedFields {
    std::mutex mu;
    std::string text;
};

}  // namespace

const std::vector<std::string>& SyslogWriter::default_paths() {
    static const std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
    return paths;
}

std::expected<SyslogWriter, std::error_code> SyslogWriter::connect(const std::vector<std::string>& paths) {
    // This is the result when paths is empty.
    std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const auto& p : paths) {
        auto fd = connect_unix(p, SOCK_DGRAM);
        if (!fd && fd.error().value() == EPROTOTYPE) {
            auto s = connect_unix(p, SOCK_STREAM);
            if (s) return SyslogWriter(*s, true);
            // The stream attempt's error replaces EPROTOTYPE, so the test below judges the later
            // failure: ENOENT still moves on to the next path, anything else stops.
            fd = std::unexpected(s.error());
        }
        if (fd) return SyslogWriter(*fd, false);
        last = fd.error();
        if (last.value() != ENOENT) break;
    }
    return std::unexpected(last);
}

SyslogWriter::SyslogWriter(SyslogWriter&& o) noexcept
    : fd_(o.fd_), stream_(o.stream_), pending_(std::move(o.pending_)) {
    // Leaves the source without a descriptor, so its destructor does not close the socket now
    // owned here.
    o.fd_ = -1;
}

SyslogWriter::~SyslogWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns true once nothing is left to send. False has two meanings that send tells apart by
// pending_: still filled means the socket is full for now, empty means the connection failed and
// the rest was discarded.
bool SyslogWriter::flush_pending() {
    while (!pending_.empty()) {
        ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            pending_.clear();  // the connection is broken: what was started is lost
            return false;
        }
        pending_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

bool SyslogWriter::send(std::string_view line) {
    if (!stream_) {
        while (true) {
            ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A full socket gives -1 here, which does not equal the line's size, so the line is
            // reported as dropped.
            return n == static_cast<ssize_t>(line.size());
        }
    }
    // A stream keeps record framing: a started record is finished before the next one, and a
    // record waits behind it only while the buffer has room.
    if (!flush_pending() && (pending_.empty() || pending_.size() + line.size() + 1 > kStreamBuffer)) return false;
    // The size limit matters only behind an unfinished record: with 8000 bytes waiting, a 150-byte
    // line needs 8151 of 8192 and is queued, while a 200-byte line needs 8201 and is refused.
    // After a complete flush a line of any length is accepted. What the socket leaves over waits
    // for the next send, as no timer flushes it.
    pending_.append(line);
    pending_.push_back('\0');
    flush_pending();
    return true;
}

std::string rfc3164_line(lg::Level level, std::chrono::system_clock::time_point time, std::uint32_t pid,
                         std::string_view message) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto c = orvek_base::time_fmt::to_civil(orvek_base::time_fmt::to_nanos(time));
    return fmt::format("<{}>{} {:02} {:02}:{:02}:{:02} orvek[{}]: {}", kFacilityUser | severity(level),
                       kMonths[(c.month - 1) % 12], c.day, c.hour, c.minute, c.second, pid, message);
}

void SyslogLayer::on_span_new(const lg::SpanData& span) {
    auto ext = std::make_shared<FormattedFields>();
    append_fields(ext->text, span.fields(), FieldStyle::Plain);
    span.insert_extension(std::move(ext));
}

// Appends to the cached text rather than formatting all fields again. The lock is needed because
// another thread may be logging inside the same span and reading the text in message.
void SyslogLayer::on_span_record(const lg::SpanData& span, const lg::Field& field) {
    auto ext = span.extension<FormattedFields>();
    if (!ext) ext = span.insert_extension(std::make_shared<FormattedFields>());
    std::lock_guard lk(ext->mu);
    append_field(ext->text, field, FieldStyle::Plain);
}

std::string SyslogLayer::message(const lg::Event& event) const {
    std::string out = fmt::format("[{}] {} ", lg::level_name(event.level), thread_id_text(thread_number()));
    auto scope = span_scope(event.span);
    // Each span adds its name, its fields in braces if it has the extension, and a colon; a single
    // space then separates the whole chain from the target.
    for (auto* s : scope) {
        out += s->name();
        if (auto ext = s->extension<FormattedFields>()) {
            std::lock_guard lk(ext->mu);
            out.push_back('{');
            out += ext->text;
            out.push_back('}');
        }
        out.push_back(':');
    }
    if (!scope.empty()) out.push_back(' ');
    out += event.target;
    out += ": ";
    append_field(out, lg::Field("message", lg::Value(std::string(event.message))), FieldStyle::Plain);
    append_fields(out, event.fields, FieldStyle::Plain);
    return out;
}

void SyslogLayer::on_event(const lg::Event& event) {
    // Built before mu_ is taken, so threads format their messages in parallel and queue only for
    // the header and the send.
    auto msg = message(event);
    bool sent;
    {
        std::lock_guard lk(mu_);
        sent = writer_.send(rfc3164_line(event.level, event.time, pid_, msg));
    }
    if (!sent) {
        dropped_.fetch_add(1);
        orvek_base::metrics::counter("log.syslog_dropped").increment(1);
    }
}

}  // namespace orvek_fs::logging::syslog
