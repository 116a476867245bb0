/*
 * Turns environment variables and an OtlpConfig into exporter settings, then runs a reader thread
 * that periodically collects the meter state, encodes it and POSTs it to a collector.
 * OtlpMetricsExporter::create validates the settings, starts a Pipeline, hands its meter state to
 * a Meter and swaps the pipeline into a process-wide slot guarded by g_pipeline_mu, stopping the
 * one it replaces. Within a Pipeline, mu_ guards the stop flag and export_mu_ keeps exports one at
 * a time, so the reader thread and a direct export_now call can overlap. Failed exports are logged
 * and reported as false; nothing here resends the batch.
 */
#include "metrics_otel/pipeline.hpp"

#include <cctype>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "metrics_otel/encode.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/logging.hpp"
#include "zelto/http/client.hpp"

namespace orvek_fs::metrics_otel {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "orvek_fs::metrics_otel";
constexpr const char* kScope = "orvek";
constexpr std::chrono::milliseconds kDefaultInterval{60'000};

// Accepts one leading '+' and then decimal digits only; blanks, signs such as '-', empty text and
// overflow give nothing. The division tests the next step before taking it: with v =
// 1844674407370955161, a digit 5 still fits UINT64_MAX and a digit 6 is refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A variable that is set but empty still wins over the second name, since only a null from getenv
// falls through.
const char* env_first(const char* a, const char* b) {
    if (const char* v = std::getenv(a)) return v;
    return std::getenv(b);
}

// Decodes "a%20b" to "a b". A '%' without two hex digits after it is kept as it stands, so "100%"
// passes unchanged, and the digit checks keep std::stoi from throwing.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "k1=v1,k2=v2" with percent-encoded values; malformed entries are skipped.
std::vector<std::pair<std::string, std::string>> parse_headers(const char* text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!text) return out;
    std::string_view s(text);
    std::size_t pos = 0;
    // The bound includes s.size() so that text ending in a comma makes one last pass over an empty
    // item, which has no '=' and is skipped.
    while (pos <= s.size()) {
        auto comma = s.find(',', pos);
        auto item = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        // Only the first '=' splits, so "k=a=b" gives the value "a=b".
        auto eq = item.find('=');
        if (eq != std::string_view::npos) {
            auto k = trim(item.substr(0, eq));
            auto v = trim(item.substr(eq + 1));
            // Decoding comes after splitting and trimming, so an encoded comma, '=' or blank (%2C,
            // %3D, %20) stays part of the text.
            if (!k.empty()) out.emplace_back(percent_decode(k), percent_decode(v));
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

orvek_base::ErrorPtr message(std::string text) {
    return orvek_base::share_error(orvek_base::MessageError(std::move(text)));
}

std::uint64_t unix_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Answer {
    std::uint16_t status = 0;
    std::string body;
};

// A collector answers with a short message; a longer answer fails the export before it fills
// memory.
constexpr std::size_t kMaxCollectorAnswer = 1 << 20;

// Client and request are taken by value so that they live in the coroutine frame across the
// awaits. Any HTTP status comes back as an Answer; only transport and body-read failures become an
// HttpError, and export_now judges the status.
asio::awaitable<std::expected<Answer, zelto::http::HttpError>> post(zelto::http::HttpClient client,
                                                                     zelto::http::Request req) {
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    auto body = co_await resp->read_all(kMaxCollectorAnswer);
    if (!body) co_return std::unexpected(body.error());
    co_return Answer{resp->status(), std::string(reinterpret_cast<const char*>(body->data()), body->size())};
}

std::mutex g_pipeline_mu;
// Hold g_pipeline_mu while using the returned reference. The slot is never deleted, so static
// destruction at exit does not run ~Pipeline, which would join the reader thread and could wait on
// an export.
std::shared_ptr<Pipeline>& pipeline_slot() {
    static auto* slot = new std::shared_ptr<Pipeline>();  // lives until the process ends
    return *slot;
}

}  // namespace

// An endpoint path of "/otlp" or "/otlp/" becomes "/otlp/v1/metrics"; one that already ends in
// "/v1/metrics" is kept.
std::string export_url(std::string_view endpoint) {
    std::string e(endpoint);
    if (e.ends_with("/v1/metrics")) return e;
    if (e.ends_with("/")) return e + "v1/metrics";
    return e + "/v1/metrics";
}

Temporality get_temporality_from_env() {
    const char* v = std::getenv("EXPERIMENTAL_QUORVANITE_OTLP_METRICS_TEMPORALITY_PREFERENCE");
    if (!v || !orvek_base::text::is_valid_utf8(v)) return Temporality::Delta;
    // Full Unicode lower-casing maps no other character onto the ASCII letters of the word.
    return orvek_base::text::to_lower_ascii(v) == "cumulative" ? Temporality::Cumulative : Temporality::Delta;
}

// A nonzero interval_secs beats the environment: 30 gives 30000 ms whatever the variable says,
// while 0 with "5000" gives 5000 ms. Unparsable text leaves the default.
std::chrono::milliseconds export_interval(std::uint64_t interval_secs, const char* env_interval_ms) {
    std::chrono::milliseconds interval = kDefaultInterval;
    if (env_interval_ms) {
        if (auto ms = parse_unsigned(env_interval_ms)) interval = std::chrono::milliseconds(*ms);
    }
    if (interval_secs != 0) interval = std::chrono::seconds(interval_secs);
    // Also catches a millisecond count too large for the signed representation, which turns
    // negative when converted above.
    if (interval.count() <= 0) interval = kDefaultInterval;  // a zero interval would spin
    return interval;
}

std::expected<ExporterSettings, orvek_base::ErrorPtr> settings_from_env(const OtlpConfig& config) {
    ExporterSettings s;
    // Any value in either variable ends the setup with an error, because export_now sends the body
    // uncompressed; the two messages only tell known algorithms from unknown ones.
    if (const char* c = env_first("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
        std::string_view v(c);
        if (v == "gzip" || v == "zstd")
            return std::unexpected(message(fmt::format("compression algorithm '{}' is not built in", v)));
        return std::unexpected(message(fmt::format("unsupported compression algorithm '{}'", orvek_base::log::escape_line(v))));
    }
    s.url = export_url(config.endpoint);
    auto parsed = boost::urls::parse_absolute_uri(s.url);
    if (!parsed)
        return std::unexpected(
            message(fmt::format("invalid URI {}: {}", orvek_base::log::escape_line(s.url), parsed.error().message())));
    auto scheme = parsed->scheme();
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->host().empty())
        return std::unexpected(
            message(fmt::format("invalid URI {}: not an http URI", orvek_base::log::escape_line(s.url))));
    // Unlike env_first, this loop moves on to the general variable when the metrics one is set but
    // does not parse. If neither parses, the default from ExporterSettings stays.
    for (const char* name : {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
        if (const char* t = std::getenv(name)) {
            if (auto ms = parse_unsigned(t)) {
                s.timeout = std::chrono::milliseconds(*ms);
                break;
            }
        }
    }
    s.headers = parse_headers(env_first("OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"));
    s.interval = export_interval(config.interval_secs, std::getenv("OTEL_METRIC_EXPORT_INTERVAL"));
    s.temporality = get_temporality_from_env();
    return s;
}

// The io_context has no thread of its own; export_now runs it on the calling thread. The client
// stays empty if it could not be built, and each export then returns false.
struct Pipeline::Http {
    asio::io_context io;
    std::optional<zelto::http::HttpClient> client;
};

// meter_ reads settings_.temporality after the move, which works because settings_ is declared
// first and so initialized first.
Pipeline::Pipeline(ExporterSettings s)
    : settings_(std::move(s)), meter_(std::make_shared<MeterState>(settings_.temporality, unix_nanos())),
      http_(std::make_unique<Http>()) {}

std::shared_ptr<Pipeline> Pipeline::start(ExporterSettings settings) {
    auto p = std::shared_ptr<Pipeline>(new Pipeline(std::move(settings)));
    auto client = zelto::http::HttpClientBuilder().user_agent("orvek-otlp-exporter").timeout(p->settings_.timeout).build();
    if (client) p->http_->client = std::move(*client);
    else ORVEK_ERROR(kTarget, "OTLP exporter HTTP client cannot be built: " + client.error().message);
    try {
        // The thread gets a raw pointer because a shared_ptr would keep the Pipeline alive from
        // its own thread and the destructor would never run. In return, stop() must join before
        // the members go away. The client is set before this point, so run() sees it without a
        // lock.
        p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        ORVEK_ERROR(kTarget, fmt::format("metrics will not be exported: the reader thread cannot start: {}", e.what()));
    }
    return p;
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::stop() {
    {
        // The flag changes under mu_ so that the reader cannot miss the notification between
        // testing the predicate and going to sleep.
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A thread cannot join itself, hence the id check. Joining waits for an export in progress,
    // and a second call finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Pipeline::run() {
    std::unique_lock lk(mu_);
    // wait_for returns the predicate's value: false means the interval passed and an export is
    // due, true means stop() was called. The loop then ends without a final export.
    while (!cv_.wait_for(lk, settings_.interval, [this] { return stopping_; })) {
        // mu_ is released during the export so that stop() can set its flag without waiting for
        // the network.
        lk.unlock();
        export_now();
        lk.lock();
    }
}

bool Pipeline::export_now() {
    // Serializes collection as well as sending, since the io_context is shared and is restarted
    // for each export.
    std::lock_guard lk(export_mu_);
    Batch batch = meter_->collect(unix_nanos());
    if (batch.metrics.empty()) return true;
    // Counted before the client check, so an attempt without a client still shows in
    // exports_attempted(), while an empty batch does not.
    attempts_.fetch_add(1);
    if (!http_->client) return false;
    zelto::http::Request req;
    req.method = "POST";
    req.url = settings_.url;
    req.headers = settings_.headers;
    req.headers.emplace_back("Content-Type", "application/x-protobuf");
    std::string body = encode_request(batch, kScope);
    // The size must be read before the next line moves the body away.
    req.content_length = body.size();
    req.body = zelto::http::body_from_buffers({orvek_base::Bytes::from_string(std::move(body))});
    req.timeout = settings_.timeout;
    std::expected<Answer, zelto::http::HttpError> result =
        std::unexpected(zelto::http::HttpError{zelto::http::HttpError::Kind::Io, "export did not run"});
    try {
        auto f = asio::co_spawn(http_->io, post(*http_->client, std::move(req)), asio::use_future);
        // A finished run() leaves the context stopped. Without restart() the next run() would
        // return at once, the coroutine would not progress and f.get() would block forever.
        http_->io.restart();
        http_->io.run();
        // run() returns once the coroutine has finished, so the future is ready here; get()
        // rethrows anything the coroutine threw, which the handler turns into a failed result.
        result = f.get();
    } catch (const std::exception& e) {
        result = std::unexpected(zelto::http::HttpError{zelto::http::HttpError::Kind::Io, e.what()});
    }
    if (!result) {
        ORVEK_DEBUG(kTarget, "OTLP metrics export failed: " + result.error().message);
        return false;
    }
    if (result->status < 200 || result->status >= 300) {
        ORVEK_DEBUG(kTarget, fmt::format("OTLP metrics export failed: the collector answered with status {}",
                                         result->status));
        return false;
    }
    // A 2xx answer can still report rejected points. That is logged as a warning, but the export
    // counts as accepted and returns true.
    if (auto ps = decode_partial_success(result->body);
        ps && (ps->rejected_data_points != 0 || !ps->error_message.empty())) {
        ORVEK_WARN(kTarget, fmt::format("OTLP metrics export partially rejected: {} data points: {}",
                                        ps->rejected_data_points, ps->error_message));
    } else {
        ORVEK_DEBUG(kTarget, "OTLP metrics export succeeded");
    }
    return true;
}

std::shared_ptr<Pipeline> current_pipeline() {
    std::lock_guard lk(g_pipeline_mu);
    return pipeline_slot();
}

void shutdown_pipeline() {
    std::shared_ptr<Pipeline> old;
    {
        std::lock_guard lk(g_pipeline_mu);
        old = std::move(pipeline_slot());
        pipeline_slot().reset();
    }
    // Stopped outside g_pipeline_mu because the join may last as long as an export, and
    // current_pipeline() would block meanwhile.
    if (old) old->stop();
}

std::expected<OtlpMetricsExporter, orvek_base::ErrorPtr> OtlpMetricsExporter::create(const OtlpConfig& config) {
    auto settings = settings_from_env(config);
    // Returning here leaves the installed pipeline running.
    if (!settings) return std::unexpected(settings.error());
    auto pipeline = Pipeline::start(std::move(*settings));
    // Must come before the pipeline is moved into the slot below, which leaves the local pointer
    // empty.
    auto meter = std::make_shared<Meter>(pipeline->meter());
    std::shared_ptr<Pipeline> old;
    {
        std::lock_guard lk(g_pipeline_mu);
        old = std::exchange(pipeline_slot(), std::move(pipeline));
    }
    if (old) old->stop();
    return OtlpMetricsExporter(std::move(meter));
}

}  // namespace orvek_fs::metrics_otel
