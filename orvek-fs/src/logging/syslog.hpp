#pragma once
// Log records for the local syslog daemon: one RFC 3164 line per event, sent to the daemon's
// Unix socket without ever blocking the logging thread. A record that the socket does not take
// at once is dropped and counted.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/layer.hpp"

namespace orvek_fs::logging::syslog {

// The socket connected to the daemon; datagram (one record a datagram) or stream (records
// framed by a NUL byte).
class SyslogWriter {
public:
    // Tries each path in turn: a datagram socket, else (EPROTOTYPE) a stream socket. A path
    // that does not exist moves on to the next; any other failure ends the search.
    static std::expected<SyslogWriter, std::error_code> connect(const std::vector<std::string>& paths);
    static const std::vector<std::string>& default_paths();

    SyslogWriter(SyslogWriter&& o) noexcept;
    SyslogWriter& operator=(SyslogWriter&&) = delete;
    ~SyslogWriter();

    bool is_stream() const noexcept { return stream_; }
    // Sends one formatted line without blocking; false when it was dropped.
    bool send(std::string_view line);

private:
    SyslogWriter(int fd, bool stream) : fd_(fd), stream_(stream) {}
    bool flush_pending();

    int fd_;
    bool stream_;
    std::string pending_;  // stream only: the unsent rest of a record already started
};

// "<12>Dec 05 01:34:06 orvek[4242]: " + message: priority = user facility (8) | severity, the
// time in UTC.
std::string rfc3164_line(orvek_base::log::Level level, std::chrono::system_clock::time_point time,
                         std::uint32_t pid, std::string_view message);

class SyslogLayer final : public Layer {
public:
    SyslogLayer(SyslogWriter writer, std::uint32_t pid) : writer_(std::move(writer)), pid_(pid) {}

    void on_span_new(const orvek_base::log::SpanData& span) override;
    void on_span_record(const orvek_base::log::SpanData& span, const orvek_base::log::Field& field) override;
    void on_event(const orvek_base::log::Event& event) override;

    // "[WARN] ThreadId(07) read{req=17 ino=42}: orvek_fs::fuse: message a=1"
    std::string message(const orvek_base::log::Event& event) const;
    std::uint64_t dropped() const noexcept { return dropped_.load(); }

private:
    std::mutex mu_;  // the writer
    SyslogWriter writer_;
    std::uint32_t pid_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace orvek_fs::logging::syslog
