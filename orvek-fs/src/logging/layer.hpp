#pragma once
// The layers of the process-wide log subscriber, and the subscriber that runs them behind the
// reloadable global filter. What the global filter rejects reaches no layer.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/envfilter.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::logging {

class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_span_new(const orvek_base::log::SpanData&) {}
    virtual void on_span_record(const orvek_base::log::SpanData&, const orvek_base::log::Field&) {}
    virtual void on_span_close(const orvek_base::log::SpanData&) {}
    virtual void on_event(const orvek_base::log::Event&) {}
};

class LayeredSubscriber final : public orvek_base::log::Subscriber {
public:
    // `layers` innermost first.
    LayeredSubscriber(std::shared_ptr<envfilter::ReloadableFilter> filter, std::vector<std::unique_ptr<Layer>> layers)
        : filter_(std::move(filter)), layers_(std::move(layers)) {}

    orvek_base::log::Level max_level() const noexcept override { return filter_->max_level(); }
    bool enabled(orvek_base::log::Level level, std::string_view target) const noexcept override {
        return filter_->enabled(level, target);
    }
    void on_event(const orvek_base::log::Event& event) override;
    void on_span_new(const orvek_base::log::SpanData& span) override;
    void on_span_record(const orvek_base::log::SpanData& span, const orvek_base::log::Field& field) override;
    void on_span_close(const orvek_base::log::SpanData& span) override;

private:
    std::shared_ptr<envfilter::ReloadableFilter> filter_;
    std::vector<std::unique_ptr<Layer>> layers_;
};

// The spans of an event, outermost first.
std::vector<const orvek_base::log::SpanData*> span_scope(const orvek_base::log::SpanData* innermost);

// Where a formatting layer hands its finished records: one call per record, never split.
class LineWriter {
public:
    virtual ~LineWriter() = default;
    virtual void write_line(std::string_view line) = 0;
};

// Writes each record with write(2) calls on `fd` (the log file, opened for appending, or
// standard output), serialised by a mutex. Errors lose the record.
class FdWriter final : public LineWriter {
public:
    explicit FdWriter(int fd, bool owns) : fd_(fd), owns_(owns) {}
    ~FdWriter() override;
    void write_line(std::string_view line) override;

private:
    int fd_;
    bool owns_;
    std::mutex mu_;
};

// The log-file and standard-output layer: one line per event,
// "2024-01-02T03:04:05.000006Z  WARN ThreadId(07) read{req=17}: orvek_fs::fuse: message a=1".
class FmtLayer final : public Layer {
public:
    FmtLayer(std::unique_ptr<LineWriter> out, bool ansi) : out_(std::move(out)), ansi_(ansi) {}
    void on_span_new(const orvek_base::log::SpanData& span) override;
    void on_span_record(const orvek_base::log::SpanData& span, const orvek_base::log::Field& field) override;
    void on_event(const orvek_base::log::Event& event) override;
    std::string format(const orvek_base::log::Event& event) const;

private:
    std::unique_ptr<LineWriter> out_;
    bool ansi_;
};

// Terminal colour support of standard output: off with NO_COLOR, on with FORCE_COLOR, else on
// for a terminal whose TERM is set and not "dumb".
bool stdout_supports_color();

}  // namespace orvek_fs::logging
