/*
 * Reads a manifest with one JSON entry per line and serves its objects as a stream in priority
 * order. The file is read whole on a blocking executor, checked as UTF-8, split into lines, and
 * each line is fed to an event-driven parser. Lines that do not parse are kept with their number
 * and logged while the good entries go on; a file that cannot be read fails the whole source. The
 * formatter writes entries in the object form that the parser accepts.
 */
#include "orvek_fs/hydration/sources/manifest.hpp"

#include <algorithm>
#include <cstring>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvek_base/text.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::hydration {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kManifestTarget = "orvek_fs::hydration::sources::manifest";

// Builds one entry from the parser's events: an object with the four members (others are
// skipped whatever they hold), or an array of exactly the four values.
class EntryParser final : public nlohmann::json_sax<json> {
public:
    // The first four values index `seen_`, so they must stay 0 to 3, with Other outside that
    // range.
    enum class Field { Key, Size, Etag, Priority, Other };

    bool null() override { return value("null", [&](Field f) { return set_null(f); }); }
    bool boolean(bool v) override { return value(fmt::format("boolean `{}`", v), [](Field) { return false; }); }
    bool number_integer(number_integer_t v) override {
        // A value that is not negative takes the unsigned path, so the range rules for both events
        // live in one place.
        if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
        return value(fmt::format("integer `{}`", v), [&](Field f) {
            // A negative number is of the right type but out of range, so these two fields report
            // an invalid value, while key and etag report an invalid type.
            if (f == Field::Size || f == Field::Priority) invalid_value_ = true;
            return false;
        });
    }
    bool number_unsigned(number_unsigned_t v) override {
        return value(fmt::format("integer `{}`", v), [&](Field f) {
            if (f == Field::Size) {
                size_ = v;
                return true;
            }
            if (f == Field::Priority) {
                // Checked before the cast, which would turn 256 into 0.
                if (v > 255) {
                    invalid_value_ = true;
                    return false;
                }
                priority_ = static_cast<std::uint8_t>(v);
                return true;
            }
            return false;
        });
    }
    bool number_float(number_float_t, const string_t& text) override {
        // A float fits none of the four fields, not even 1.0 for the size. An integer too large
        // for 64 bits also arrives here, as the library falls back to floating point, and is
        // refused the same way.
        return value(fmt::format("floating point `{}`", text), [](Field) { return false; });
    }
    bool string(string_t& v) override {
        return value(fmt::format("string {}", orvek_base::text::quote(v)), [&](Field f) {
            if (f == Field::Key) {
                key_ = v;
                return true;
            }
            if (f == Field::Etag) {
                etag_ = v;
                return true;
            }
            return false;
        });
    }
    bool binary(binary_t&) override { return value("bytes", [](Field) { return false; }); }
    bool start_object(std::size_t) override { return start_container(true); }
    bool end_object() override { return end_container(); }
    bool start_array(std::size_t) override { return start_container(false); }
    bool end_array() override { return end_container(); }
    bool key(string_t& k) override {
        // Names inside nested objects are ignored, so a "size" within a skipped member is not
        // taken for the entry's own.
        if (depth_ == 1) member_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // Cuts the library's bracketed exception name and number, leaving the readable part of the
        // message.
        if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos) what.erase(0, p + 2);
        error_ = "invalid JSON: " + what;
        return false;
    }

    std::expected<ManifestEntry, std::string> finish(bool parsed) {
        // The stored message goes first: a handler that refuses an event also makes the parse
        // return false, and its reason is more exact than the general one below. The fields are
        // moved out at the end, so call this once per parser.
        if (!error_.empty()) return std::unexpected(error_);
        if (!parsed) return std::unexpected(std::string("invalid JSON"));
        if (!key_) return std::unexpected(std::string("missing field `key`"));
        if (!size_) return std::unexpected(std::string("missing field `size`"));
        return ManifestEntry{std::move(*key_), *size_, std::move(etag_), priority_};
    }

private:
    static const char* expected_of(Field f) {
        switch (f) {
            case Field::Key:
                return "a string";
            case Field::Size:
                return "u64";
            case Field::Etag:
                return "a string or null";
            case Field::Priority:
                return "u8 or null";
            case Field::Other:
                break;
        }
        return "a value";
    }
    static const char* name_of(Field f) {
        switch (f) {
            case Field::Key:
                return "key";
            case Field::Size:
                return "size";
            case Field::Etag:
                return "etag";
            case Field::Priority:
                return "priority";
            case Field::Other:
                break;
        }
        return "";
    }

    Field current_field() const {
        // In an array the position picks the field; in an object the last member name at depth 1
        // does.
        if (array_) {
            static constexpr Field order[] = {Field::Key, Field::Size, Field::Etag, Field::Priority};
            // A fifth element maps to Other and is let through here, but it is still counted, so
            // the length check can report the real number.
            return index_ < 4 ? order[index_] : Field::Other;
        }
        if (member_ == "key") return Field::Key;
        if (member_ == "size") return Field::Size;
        if (member_ == "etag") return Field::Etag;
        if (member_ == "priority") return Field::Priority;
        return Field::Other;
    }

    // A member (or element) of the entry is about to be set: refuses a second one.
    bool claim(Field f) {
        // Unknown members may repeat, and returning here also keeps Other from indexing past the
        // end of `seen_`.
        if (f == Field::Other) return true;
        auto& seen = seen_[static_cast<int>(f)];
        if (seen && !array_) {
            error_ = fmt::format("duplicate field `{}`", name_of(f));
            return false;
        }
        seen = true;
        return true;
    }

    // Null means absent for etag and priority. For key and size it is refused, and the caller
    // reports a type error.
    bool set_null(Field f) {
        if (f == Field::Etag) {
            etag_.reset();
            return true;
        }
        if (f == Field::Priority) {
            priority_.reset();
            return true;
        }
        return false;
    }

    // A scalar value: `apply` stores it for the field and answers whether its type fits.
    template <typename Apply>
    bool value(const std::string& what, Apply apply) {
        if (depth_ == 0) {
            error_ = fmt::format("invalid type: {}, expected a manifest entry", what);
            return false;
        }
        // Deeper values belong to a container under an unknown member or a surplus array element,
        // since start_container refuses containers for the four fields.
        if (depth_ > 1) return true;
        // The field must be read before the index advances, since the index is what picks it in an
        // array.
        const Field f = current_field();
        if (array_) ++index_;
        if (f == Field::Other) return true;
        if (!claim(f)) return false;
        if (apply(f)) return true;
        // A size of -1 gives "invalid value: integer `-1`, expected u64", while a size of true
        // gives "invalid type: boolean `true`, expected u64".
        error_ = fmt::format("invalid {}: {}, expected {}", invalid_value_ ? "value" : "type", what, expected_of(f));
        return false;
    }

    bool start_container(bool object) {
        if (depth_ == 0) {
            // The outermost container fixes the form of the whole entry, and the later lookups and
            // the length check depend on it.
            array_ = !object;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            const Field f = current_field();
            if (array_) ++index_;
            if (f != Field::Other) {
                error_ = fmt::format("invalid type: {}, expected {}", object ? "map" : "sequence", expected_of(f));
                return false;
            }
        }
        // Entering a skipped container only raises the depth; its contents are then passed over
        // until the matching end lowers it again.
        ++depth_;
        return true;
    }

    bool end_container() {
        --depth_;
        // The array form must spell out the optional values: ["k",1] stops at index 2 and is
        // refused, while ["k",1,null,null] is accepted.
        if (depth_ == 0 && array_ && index_ != 4) {
            error_ = fmt::format("invalid length {}, expected 4 elements", index_);
            return false;
        }
        return true;
    }

    int depth_ = 0;
    bool array_ = false;
    // Counts elements of the outer array only, not those of nested containers.
    std::size_t index_ = 0;
    std::string member_;
    bool seen_[4] = {};
    bool invalid_value_ = false;
    std::string error_;
    std::optional<std::string> key_;
    std::optional<std::uint64_t> size_;
    std::optional<std::string> etag_;
    std::optional<std::uint8_t> priority_;
};

// Serves a list already in memory. Objects are moved out as they are handed over, so one stream
// gives one pass.
class VectorStream final : public HydrationStream {
public:
    explicit VectorStream(std::vector<ObjectToHydrate> objects) : objects_(std::move(objects)) {}
    asio::awaitable<std::optional<HydrationItem>> next() override {
        if (next_ >= objects_.size()) co_return std::nullopt;
        co_return HydrationItem(std::move(objects_[next_++]));
    }

private:
    std::vector<ObjectToHydrate> objects_;
    std::size_t next_ = 0;
};

// The whole file as UTF-8 text, or the reason it cannot be read.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    auto file = orvek_base::File::open(path, O_RDONLY);
    if (!file) return std::unexpected(object_cache::IoError(file.error()).to_string());
    std::string text;
    std::uint64_t offset = 0;
    for (;;) {
        // Makes room for the next 64 KiB; after the read the string is cut back to the bytes that
        // came. A short read does not end the loop, only a read of zero bytes does.
        text.resize(offset + 64 * 1024);
        auto n = file->read_at(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + offset, 64 * 1024), offset);
        if (!n) return std::unexpected(object_cache::IoError(n.error()).to_string());
        offset += *n;
        text.resize(offset);
        if (*n == 0) break;
    }
    // Checked once over the whole text, because a multi-byte character may be split between two
    // reads.
    if (!orvek_base::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

HydrationPriority priority_of(std::optional<std::uint8_t> priority) noexcept {
    // No priority ranks the same as 1. Numbers above 2, up to 255, all become Critical.
    if (!priority) return HydrationPriority::Medium;
    switch (*priority) {
        case 0:
            return HydrationPriority::Low;
        case 1:
            return HydrationPriority::Medium;
        case 2:
            return HydrationPriority::High;
        default:
            return HydrationPriority::Critical;
    }
}

std::expected<ManifestEntry, std::string> parse_manifest_line(std::string_view line) {
    EntryParser parser;
    // The last argument asks for strict parsing, so text left over after the entry is an error
    // instead of being ignored.
    const bool ok = json::sax_parse(line.begin(), line.end(), &parser, json::input_format_t::json, true);
    return parser.finish(ok);
}

ParsedManifest parse_manifest(std::string_view text) {
    ParsedManifest out;
    std::size_t number = 0;
    while (!text.empty()) {
        // Counted before blank lines are skipped, so reported numbers match the lines of the file,
        // starting at 1.
        ++number;
        const std::size_t lf = text.find('\n');
        // Without a newline the length is npos and the rest of the text is taken, so a last line
        // that is not terminated still counts.
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = orvek_base::text::trim_unicode_space(line);
        if (line.empty()) continue;
        auto entry = parse_manifest_line(line);
        if (entry) out.entries.push_back(std::move(*entry));
        else out.errors.push_back(ManifestLineError{number, std::string(line), std::move(entry.error())});
    }
    return out;
}

std::string format_manifest_line(const ManifestEntry& entry) {
    // Indent -1 keeps the output on one line and newlines inside strings are escaped, so an entry
    // cannot spread over two lines. The replace handler substitutes invalid UTF-8, where the
    // default one would throw.
    auto str = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string line = "{\"key\":" + str(entry.key) + ",\"size\":" + std::to_string(entry.size);
    // Absent fields are left out, which parses back to none. Key "a" with size 5 and priority 2
    // gives {"key":"a","size":5,"priority":2}.
    if (entry.etag) line += ",\"etag\":" + str(*entry.etag);
    if (entry.priority) line += ",\"priority\":" + std::to_string(*entry.priority);
    line += "}\n";
    return line;
}

ManifestFileSource::ManifestFileSource(std::filesystem::path path, asio::thread_pool::executor_type blocking)
    : path_(std::move(path)), blocking_(std::move(blocking)) {}

asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>>
ManifestFileSource::get_objects_to_hydrate() {
    // The job carries its own copy of the path, so the read does not touch this source from the
    // blocking thread.
    auto reading = orvek_base::run_blocking(blocking_, [path = path_] { return read_text(path); });
    auto text = co_await std::move(reading);
    if (!text) {
        co_return std::unexpected(HydrationError::manifest_error(
            fmt::format("failed to read manifest file '{}': {}", path_.string(), text.error())));
    }
    ParsedManifest parsed = parse_manifest(*text);
    for (const auto& e : parsed.errors) {
        ORVEK_WARN(kManifestTarget, "Skipping invalid manifest entry",
                   {{"line", e.line}, {"line_number", e.line_number}, {"error", orvek_base::log::Display{e.error}}});
    }
    std::vector<ObjectToHydrate> objects;
    objects.reserve(parsed.entries.size());
    for (auto& e : parsed.entries) {
        ObjectToHydrate o;
        o.key = std::move(e.key);
        o.size = e.size;
        o.etag = std::move(e.etag);
        o.priority = priority_of(e.priority);
        objects.push_back(std::move(o));
    }
    // The sort is stable, so entries of equal priority keep their order from the file.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const ObjectToHydrate& a, const ObjectToHydrate& b) { return a.priority > b.priority; });
    co_return std::make_unique<VectorStream>(std::move(objects));
}

}  // namespace orvek_fs::hydration
