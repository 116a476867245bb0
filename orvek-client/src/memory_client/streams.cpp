// Search and object history: the two operations whose answers are frame streams
// (newline-delimited JSON), and the folds of those streams.

#include <fmt/format.h>

#include "memory_client/internal.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/memory_client/client.hpp"

namespace orvek_client::memory_client {

namespace {

using Step = std::expected<void, MemoryApiError>;

// Calls `visit` with every line trimmed of Unicode white space ("\r\n" ends a line too),
// skipping empty ones, until one fails.
template <typename Visit>
Step each_line(std::string_view text, Visit visit) {
    // Walks the text one newline at a time. For "a\r\n\n b" the pieces are "a\r", "" and " b";
    // `visit` sees "a" and "b". A last line without a newline is still visited.
    for (;;) {
        const auto nl = text.find('\n');
        // When no newline is left, `nl` is npos and `substr` takes the whole remainder. The test
        // for npos must stay below the visit, or that last line would be lost.
        const auto line = orvek_base::text::trim_unicode_space(text.substr(0, nl));
        if (!line.empty())
            if (auto r = visit(line); !r) return r;
        if (nl == std::string_view::npos) return {};
        // Reached only when a newline was found, so `nl + 1` is at most the size of the text and
        // `remove_prefix` stays in range.
        text.remove_prefix(nl + 1);
    }
}

// Turns one line into a frame in two stages, JSON syntax and then record shape. Both kinds of
// failure carry the caller's prefix, so the message tells which stream was being read.
template <typename Frame, typename Decode>
std::expected<Frame, MemoryApiError> decode_frame(std::string_view line, std::string_view prefix, Decode decode) {
    auto value = json::parse(line);
    if (!value) return std::unexpected(MemoryApiError::decode(std::string(prefix) + value.error()));
    auto frame = decode(*value);
    if (!frame) return std::unexpected(MemoryApiError::decode(std::string(prefix) + frame.error()));
    return std::move(*frame);
}

// Returns a bare `std::unexpected`, which converts both to the `Step` of a line visitor and to the
// result type of the enclosing parser; one helper therefore serves both.
std::unexpected<MemoryApiError> stream_error(std::string text) {
    return std::unexpected(MemoryApiError::decode(std::move(text)));
}

// The charset parameter of a content type, lower-cased; empty when none is named.
std::string charset_of(const std::string* content_type) {
    // The pointer is null when the answer has no content type; that counts as no charset named.
    if (!content_type) return {};
    const std::string lowered = orvek_base::text::to_lower_ascii(*content_type);
    auto at = lowered.find("charset=");
    if (at == std::string::npos) return {};
    // 8 is the length of "charset=". For `text/plain; Charset="Latin1"; x=1` the lowered text
    // leaves `"latin1"; x=1` here, the cut at the semicolon gives `"latin1"`, and removing the
    // quotes gives `latin1`.
    std::string_view v = std::string_view(lowered).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = orvek_base::text::trim_unicode_space(v);
    // The size test keeps a lone quote character, which is both front and back, from being
    // stripped as a pair; the length would otherwise underflow.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The labels under which the WHATWG encoding standard decodes as windows-1252.
bool is_windows_1252(std::string_view label) {
    // The comparison is exact and the table is in lower case, so the label must arrive
    // lower-cased, as `charset_of` delivers it.
    static constexpr std::string_view kLabels[] = {
        "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"};
    for (auto l : kLabels)
        if (l == label) return true;
    return false;
}

std::string from_windows_1252(std::string_view bytes) {
    // Indexed by the byte minus 0x80 and used for 0x80 to 0x9F only; the remaining bytes equal
    // their code points.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // Only a lower bound: bytes from 0x80 up grow to two or three bytes in UTF-8, and the string
    // then reallocates as needed.
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        // The loop variable is unsigned so that high bytes compare and index as 128 to 255 where
        // plain char is signed. Byte 0xE9 stays 0xE9 and is written as C3 A9; byte 0x80 becomes
        // 0x20AC and is written as E2 82 AC.
        const char32_t cp = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // Three bytes are the longest form needed, since the table holds 16-bit values and no
            // surrogates.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The checked answer's body as text.
asio::awaitable<std::expected<std::string, MemoryApiError>> stream_text(const MemoryApiClient* client,
                                                                        zelto::http::Response response) {
    // The status is judged before the body is read as a stream, so an unsuccessful answer never
    // reaches the frame parsers.
    auto checking = client->check_status(std::move(response));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    const auto* named = checked->header("content-type");
    // The header value is copied because `named` points into the response, which the next
    // statement moves away; the charset is needed only after the body has been read.
    const std::optional<std::string> content_type = named ? std::optional<std::string>(*named) : std::nullopt;
    auto reading = detail::read_answer(std::move(*checked));
    auto body = co_await std::move(reading);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return detail::answer_text(body->view(), content_type ? &*content_type : nullptr);
}

}  // namespace

namespace detail {

// Decoded by the charset the content type names (UTF-8 when none, or one not known here),
// malformed sequences replaced.
std::string answer_text(std::string_view body, const std::string* content_type) {
    // A missing charset and an unrecognised one take the same path: neither is in the label table,
    // so the bytes are read as UTF-8.
    if (is_windows_1252(charset_of(content_type))) return from_windows_1252(body);
    return orvek_base::text::utf8_lossy(body);
}

}  // namespace detail

// ---- Search ------------------------------------------------------------------------------------

std::expected<SearchResult, MemoryApiError> parse_search_ndjson(std::string_view text) {
    SearchResult result;
    // Holds the match between its "begin" and "end" frames. It is the whole state of the parser:
    // set means inside a match, empty means between two.
    std::optional<SearchMatch> open;
    auto folded = each_line(text, [&](std::string_view line) -> Step {
        auto frame = decode_frame<json::SearchFrame>(line, "decode search frame: ", json::decode_search_frame);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (frame->kind == "begin") {
            if (open) return stream_error("search stream: 'begin' frame while a match is already open");
            open = SearchMatch{std::move(frame->name), {}};
        } else if (frame->kind == "match") {
            if (!open) return stream_error("search stream: 'match' frame before 'begin'");
            // Line matches keep the order in which their frames arrive; text and context lines are
            // moved out of the frame, which is discarded after this line.
            open->matches.push_back(SearchLineMatch{frame->line, frame->column, std::move(frame->text),
                                                    std::move(frame->before), std::move(frame->after)});
        } else if (frame->kind == "end") {
            if (!open) return stream_error("search stream: 'end' frame before 'begin'");
            // A match enters the result only when its "end" arrives, so `result.matches` holds
            // complete ones only. The reset lets the next "begin" pass.
            result.matches.push_back(std::move(*open));
            open.reset();
        } else if (frame->kind == "summary") {
            // A summary without stats leaves the earlier stats alone, but `truncated` is
            // overwritten by each summary. Summaries are accepted at any point, and a frame whose
            // kind is none of these four is passed over.
            if (frame->stats) result.stats = *frame->stats;
            result.truncated = frame->truncated;
        }
        return {};
    });
    if (!folded) return std::unexpected(std::move(folded.error()));
    // Catches a stream that was cut off inside a match. A missing summary is no error, and text
    // without any frames gives a result with no matches.
    if (open) return stream_error("search stream: ended with an unterminated match (missing 'end')");
    return result;
}

asio::awaitable<std::expected<SearchResult, MemoryApiError>> MemoryApiClient::search(std::string ostrax,
                                                                                     SearchRequest request) const {
    auto segment = enc_checked(ostrax);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    auto body = json::encode(request);
    if (!body) co_return std::unexpected(MemoryApiError::decode("encode request: " + body.error()));
    Multimap headers;
    headers.add("content-type", "application/json");
    // Measured now because the body is moved into the request below; the length has to match the
    // bytes sent.
    headers.add("content-length", std::to_string(body->size()));
    Query query;
    // The prefix travels in the query too, where the server's access check reads it.
    if (!request.prefix.empty()) query.emplace_back("prefix", request.prefix);
    auto sending = send("POST", "/ostraxes/" + *segment + "/search", std::move(query), std::move(headers),
                        Bytes::from_string(std::move(*body)));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = stream_text(this, std::move(*response));
    auto text = co_await std::move(reading);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The stream is folded only once its whole text is in memory, so callers see either the full
    // result or an error, never a part of it.
    co_return parse_search_ndjson(*text);
}

// ---- Object history --------------------------------------------------------------------------------

std::expected<ObjectBio, MemoryApiError> parse_bio_ndjson(std::string_view text) {
    ObjectBio bio;
    // The two flags enforce the order begin, versions, end. Unlike search, a history stream must
    // contain both outer frames.
    bool begun = false;
    bool ended = false;
    auto folded = each_line(text, [&](std::string_view line) -> Step {
        auto frame = decode_frame<json::ObjectBioFrame>(line, "decode bio frame: ", json::decode_bio_frame);
        if (!frame) return std::unexpected(std::move(frame.error()));
        const std::string kind = orvek_base::text::quote(frame->kind);
        // Tested before the kind is looked at, so that anything after the end is refused with this
        // message, a second "begin" included.
        if (ended) return stream_error(fmt::format("bio frame {} after end", kind));
        if (frame->kind == "begin") {
            if (begun) return stream_error("duplicate bio begin frame");
            bio.key = std::move(frame->key);
            begun = true;
            return {};
        }
        if (!begun) return stream_error(fmt::format("bio frame {} before begin", kind));
        if (frame->kind == "version") {
            // The field is optional in the frame record because other kinds go without it; for
            // this kind it is required, and the dereference below relies on this test.
            if (!frame->version) return stream_error("bio version frame carries no version");
            bio.versions.push_back(std::move(*frame->version));
            return {};
        }
        if (frame->kind == "end") {
            const auto arrived = bio.versions.size();
            // The negative test comes first because the cast would turn -1 into a huge unsigned
            // number. An end frame that reports 3 after 2 version frames fails here, which reveals
            // lost or extra versions.
            if (frame->returned < 0 || static_cast<std::uint64_t>(frame->returned) != arrived)
                return stream_error(
                    fmt::format("bio end frame reports {} versions, {} arrived", frame->returned, arrived));
            bio.returned = frame->returned;
            // Only `returned` is compared with what arrived; the total is taken as reported.
            bio.total_versions = frame->total_versions;
            bio.truncated = frame->truncated;
            bio.next_after = std::move(frame->next_after);
            // An error text in the end frame does not fail the parse. It is handed on in the
            // result beside the versions that arrived, so callers have to look at `error`
            // themselves.
            bio.error = std::move(frame->error);
            ended = true;
            return {};
        }
        return stream_error(fmt::format("unknown bio frame type {}", kind));
    });
    if (!folded) return std::unexpected(std::move(folded.error()));
    // Also the outcome for an empty body, where no line was visited and neither flag was set.
    if (!begun || !ended) return stream_error("bio stream missing its begin or end frame");
    return bio;
}

asio::awaitable<std::expected<ObjectBio, MemoryApiError>> MemoryApiClient::get_object_bio(
    std::string ostrax, std::string key, ObjectBioOptions options) const {
    auto segment = enc_checked(ostrax);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    Query query;
    // The object key travels as a query parameter, not as a path segment, so it does not go
    // through `enc_checked` as the bucket name does.
    query.emplace_back("key", std::move(key));
    if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
    if (options.after) query.emplace_back("after", *options.after);
    // Sent only when asked for, like "force" in a bucket deletion; limit and after are likewise
    // left out when unset.
    if (options.annotations) query.emplace_back("annotations", "true");
    auto sending = send("GET", "/ostraxes/" + *segment + "/bio", std::move(query), {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = stream_text(this, std::move(*response));
    auto text = co_await std::move(reading);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_bio_ndjson(*text);
}

}  // namespace orvek_client::memory_client
