#pragma once
// The FUSE operation trace: one compact JSON object per answered request and line, in a file
// named at mount time. The adapter builds a `TraceEvent` when a request finishes and hands it
// to `FuseTraceLogger::record`, which never blocks: events go through a bounded queue (4096)
// to one writer thread; an event that finds the queue full, or the write buffer full while
// the file takes nothing (a full disk), is dropped and counted.
//
// Thread-safety: `record` may be called from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/error.hpp"

namespace orvek_fs::logging::trace_logger {

struct TraceEvent {
    std::chrono::sys_time<std::chrono::nanoseconds> time;  // UTC, taken when the request finished
    std::string_view funcname;                               // static text: "lookup", "read", ...
    std::uint64_t req_id = 0;
    std::uint64_t dur_us = 0;
    std::uint64_t parent_inode = 0;
    std::optional<std::uint64_t> fh;
    std::optional<std::int32_t> flags;
    std::uint32_t pid = 0;
    std::optional<std::string> comm;
    std::optional<std::string> name;
    std::optional<std::uint64_t> resolved_inode;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint32_t> size;
    std::optional<std::int64_t> offset;
    std::optional<std::size_t> entries;
    std::optional<std::int32_t> errno_value;  // key "errno"

    // `time` now, `comm` from /proc/<pid>/comm, every other optional field absent.
    static TraceEvent make(std::string_view funcname, std::uint64_t req_id, std::uint32_t pid, std::uint64_t dur_us,
                           std::uint64_t parent_inode);

    // The JSON object of the event and a line feed; fails for a time outside years 0..9999.
    std::expected<std::string, std::string> to_jsonl() const;
};

// The command name of a process: /proc/<pid>/comm without trailing white space, when readable
// and valid UTF-8.
std::optional<std::string> read_comm(std::uint32_t pid);

namespace detail {
struct TraceLoggerAccess;
}

class FuseTraceLogger {
public:
    virtual ~FuseTraceLogger() = default;
    virtual std::string debug_string() const = 0;
    virtual void record(TraceEvent event) = 0;
};

class FileTraceLogger final : public FuseTraceLogger {
public:
    static constexpr std::size_t kQueueCapacity = 4096;

    // Creates (mode 0600, never through a symbolic link) or empties the trace file and starts
    // the writer thread. Error: "failed to create trace log: <path>" over the system error.
    static std::expected<std::unique_ptr<FileTraceLogger>, orvek_base::ErrorPtr> create(std::filesystem::path path);

    // Stops taking events, writes every queued one and joins the writer.
    ~FileTraceLogger() override;

    std::string debug_string() const override { return "FileTraceLogger"; }
    void record(TraceEvent event) override;

    // Events dropped because the queue was full, the writer gone, or the file took nothing
    // while the write buffer was full.
    std::uint64_t dropped() const noexcept;

    struct State;

private:
    friend struct detail::TraceLoggerAccess;
    explicit FileTraceLogger(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

}  // namespace orvek_fs::logging::trace_logger
