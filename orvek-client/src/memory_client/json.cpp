/*
 * Converts between JSON text and the Memory API's records. Answers go through `parse`, which
 * builds a tree from reader events, and then through a `decode_*` function, which checks the tree
 * is an object and reads its fields by name with typed converters. Requests go the other way:
 * `encode` joins members into compact text and leaves out most settings that are at their default.
 * Failures travel as plain strings, and the first one ends the work. Repeated keys are kept apart
 * while parsing, so that a record can refuse them and a string map can keep the first value.
 */
#include "memory_client/json.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::memory_client::json {

namespace {

template <typename T>
using Result = std::expected<T, std::string>;

// A key that comes again in the same object is kept under this prefix. No parsed text can
// carry it: the reader accepts only valid UTF-8, and 0xFF never occurs in UTF-8.
constexpr std::string_view kRepeat = "\xff";

// The records nest a few levels; a deeper answer is refused before it builds a large tree.
constexpr std::size_t kMaxDepth = 64;

std::string strip_exception_tag(std::string what) {
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos) what.erase(0, p + 2);
    return what;
}

// Builds the value from the reader's events, setting repeated keys apart.
class DomBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    // `keys_.back()` holds the names seen so far in the innermost open object. For
    // {"a":1,"a":2,"a":3} the 1 is stored under "a" and the 2 under the marked name, where the 3
    // then replaces it; the first value stays untouched, and the marked name tells that a repeat
    // occurred.
    bool key(string_t& k) override {
        key_ = keys_.back().insert(k).second ? k : std::string(kRepeat) + k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Kept for `parse`, as returning false only tells the reader to stop.
        error = strip_exception_tag(e.what());
        return false;
    }

    Json root;
    std::string error;

private:
    // Stores a value in the innermost open container, or as the root if none is open, and returns
    // the address of the stored copy, which `open` needs to fill a nested container in place.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // `key_` is the name from the latest key event. Nested objects overwrite it, but the
        // reader reports a key before each object member, so it is right again by the time the
        // outer object gets its next value.
        Json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json v) {
        // The check comes before the push, so 64 containers may be open at once and the 65th is
        // refused. The reader doesn't call `parse_error` for a refusal made here, so the text has
        // to be set by hand.
        if (stack_.size() >= kMaxDepth) {
            error = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        // A container is only appended to while it is open, so the pointer stays valid.
        stack_.push_back(place(std::move(v)));
        // Arrays get a key set too, though they never use it, so that `close` can pop both stacks
        // without asking what kind of container ended.
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    // The open containers, outermost first. The pointers lead into `root`, so the builder must not
    // be moved or copied while parsing.
    std::vector<Json*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string key_;
};

// ---- Values -----------------------------------------------------------------------------------

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return "string " + orvek_base::text::quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        case Json::value_t::binary: return "bytes";
        case Json::value_t::discarded: break;
    }
    return "a value";
}

// Gives texts such as "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> as_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> as_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::int64_t> as_i64(const Json& v) {
    // The library counts unsigned values as integers too, hence the second test. Its reader stores
    // non-negative literals as unsigned, so -5 takes this branch and 5 the next one.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast and
        // is refused. A literal such as 1.0 is a floating point value and fails with the type
        // error below.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(invalid_type(v, "i64"));
}

// One element that isn't a string fails the whole list; nothing is skipped.
Result<std::vector<std::string>> as_strings(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto s = as_string(e);
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

// Values must be strings: a null or a number under any key that isn't a marked repeat fails the
// whole map.
Result<StringMap> as_string_map(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    StringMap out;
    for (const auto& [k, e] : v.items()) {
        if (k.starts_with(kRepeat)) continue;  // the first value of a repeated key holds
        auto s = as_string(e);
        if (!s) return std::unexpected(std::move(s.error()));
        out.emplace(k, std::move(*s));
    }
    return out;
}

// Makes an array converter out of an element decoder, so that lists of records can be passed to
// `Record` like the plain converters. The element type is read off the decoder's result, and
// `decode` is captured by value because the lambda is used after this call returns.
template <typename F>
auto as_list(F decode) {
    return [decode](const Json& v) -> Result<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<typename std::invoke_result_t<F, const Json&>::value_type> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto d = decode(e);
            if (!d) return std::unexpected(std::move(d.error()));
            out.push_back(std::move(*d));
        }
        return out;
    };
}

// ---- Records ----------------------------------------------------------------------------------

// The members of one JSON object read as the fields of a record.
class Record {
public:
    // Keeps a reference only, so the JSON value must outlive the record; the decoders meet this by
    // using it within their own call.
    explicit Record(const Json& obj) : obj_(obj) {}

    // A present key converted into `out`; a missing one fails.
    template <typename T, typename F>
    Result<void> required(std::string_view key, T& out, F convert) const {
        // `get` answers in two layers: an error means the key was repeated, while a null pointer
        // inside a good result means it isn't there.
        auto v = get(key);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v) return std::unexpected(fmt::format("missing field `{}`", key));
        return assign(**v, out, convert);
    }
    // A missing key leaves `out` as it is; null is a value like any other (and usually wrong).
    template <typename T, typename F>
    Result<void> optional(std::string_view key, T& out, F convert) const {
        auto v = get(key);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v) return {};
        return assign(**v, out, convert);
    }
    // A missing key and null both mean absent.
    template <typename T, typename F>
    Result<void> nullable(std::string_view key, std::optional<T>& out, F convert) const {
        auto v = get(key);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v || (*v)->is_null()) {
            out.reset();
            return {};
        }
        // Converts into a local first, so that `out` isn't touched when the conversion fails.
        T value{};
        auto r = assign(**v, value, convert);
        if (r) out = std::move(value);
        return r;
    }

private:
    Result<const Json*> get(std::string_view key) const {
        // The marked name exists only if the key came more than once, so {"name":"x","name":"x"}
        // fails although both values agree. Only keys that a decoder asks for are tested; unknown
        // keys, repeated or not, are ignored.
        if (obj_.contains(std::string(kRepeat) + std::string(key)))
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        auto it = obj_.find(std::string(key));
        return it == obj_.end() ? nullptr : &*it;
    }
    template <typename T, typename F>
    static Result<void> assign(const Json& v, T& out, F convert) {
        auto c = convert(v);
        if (!c) return std::unexpected(std::move(c.error()));
        out = std::move(*c);
        return {};
    }

    const Json& obj_;
};

// `name` serves the error text alone, as in "invalid type: a sequence, expected struct Ostrax".
Result<Record> record(const Json& v, std::string_view name) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
    return Record(v);
}

// The first failure among the fields, in field order.
Result<void> first_error(std::initializer_list<Result<void>> fields) {
    // The caller's braced list has been evaluated in full, left to right, before this loop starts.
    // Later fields are thus converted even after a failure, and a decoder must drop its partly
    // filled record when this returns an error.
    for (const auto& f : fields)
        if (!f) return f;
    return {};
}

// No counter is required: {} decodes, and the fields keep the values of a default-constructed
// `SearchStats`. A counter that is present but null is an error.
Result<SearchStats> decode_search_stats(const Json& v) {
    auto r = record(v, "SearchStats");
    if (!r) return std::unexpected(std::move(r.error()));
    SearchStats s;
    auto e = first_error({r->optional("filesScanned", s.files_scanned, as_i64),
                          r->optional("filesMatched", s.files_matched, as_i64),
                          r->optional("filesSkipped", s.files_skipped, as_i64), r->optional("errors", s.errors, as_i64),
                          r->optional("matchesReturned", s.matches_returned, as_i64),
                          r->optional("blocksSkipped", s.blocks_skipped, as_i64)});
    if (!e) return std::unexpected(std::move(e.error()));
    return s;
}

Result<ObjectBioAnnotation> decode_annotation(const Json& v) {
    auto r = record(v, "ObjectBioAnnotation");
    if (!r) return std::unexpected(std::move(r.error()));
    ObjectBioAnnotation a;
    auto e = first_error({r->optional("name", a.name, as_string), r->optional("size", a.size, as_i64)});
    if (!e) return std::unexpected(std::move(e.error()));
    return a;
}

// The maps and the annotation list may be left out but not sent as null, unlike `metadata` in
// `decode_ostrax`. A bad annotation fails the whole entry.
Result<ObjectBioEntry> decode_bio_entry(const Json& v) {
    auto r = record(v, "ObjectBioEntry");
    if (!r) return std::unexpected(std::move(r.error()));
    ObjectBioEntry b;
    auto e = first_error({r->optional("version", b.version, as_string), r->optional("writtenAt", b.written_at, as_i64),
                          r->optional("principal", b.principal, as_string), r->optional("agent", b.agent, as_string),
                          r->optional("session", b.session, as_string), r->optional("stamps", b.stamps, as_string_map),
                          r->optional("tags", b.tags, as_string_map), r->optional("meta", b.meta, as_string_map),
                          r->optional("current", b.current, as_bool), r->optional("deleted", b.deleted, as_bool),
                          r->optional("annotations", b.annotations, as_list(decode_annotation))});
    if (!e) return std::unexpected(std::move(e.error()));
    return b;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
    DomBuilder b;
    // The last argument demands that the input ends after one value, so `{} x` is refused, while
    // trailing white space is fine.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
    // The fallback covers a stop for which the builder recorded no text.
    if (!ok) return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

// Returns the text as a JSON string literal, surrounding quotes included. The library throws when
// asked to write invalid UTF-8; that is caught here, so callers see an ordinary error instead of
// an exception.
std::expected<std::string, std::string> quote(std::string_view text) {
    try {
        return Json(std::string(text)).dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(strip_exception_tag(e.what()));
    }
}

// Neither field is required, so {} decodes as well. Names are matched with their case: "code"
// would be ignored as an unknown key.
std::expected<ApiErrorBody, std::string> decode_api_error(const Json& v) {
    auto r = record(v, "ApiErrorBody");
    if (!r) return std::unexpected(std::move(r.error()));
    ApiErrorBody b;
    auto e = first_error({r->optional("Code", b.code, as_string), r->optional("Message", b.message, as_string)});
    if (!e) return std::unexpected(std::move(e.error()));
    return b;
}

// Fields read with `required` must be there with the right type, or the whole record fails.
// `metadata` may be absent or null, and both leave it unset.
std::expected<Ostrax, std::string> decode_ostrax(const Json& v) {
    auto r = record(v, "Ostrax");
    if (!r) return std::unexpected(std::move(r.error()));
    Ostrax o;
    auto e = first_error({r->required("name", o.name, as_string), r->required("bucket", o.bucket, as_string),
                          r->required("uuid", o.uuid, as_string), r->required("createdAt", o.created_at, as_string),
                          r->required("encryption", o.encryption, as_bool),
                          r->required("compression", o.compression, as_bool),
                          r->optional("kmsKeyId", o.kms_key_id, as_string), r->optional("format", o.format, as_string),
                          r->optional("upgraded", o.upgraded, as_bool),
                          r->nullable("metadata", o.metadata, as_string_map)});
    if (!e) return std::unexpected(std::move(e.error()));
    return o;
}

std::expected<ListOstraxesResponse, std::string> decode_list_ostraxes(const Json& v) {
    auto r = record(v, "ListOstraxesResponse");
    if (!r) return std::unexpected(std::move(r.error()));
    // `out.ostraxes` is a plain list, so this optional takes in the null or absent case, which
    // then leaves the result's list as constructed.
    std::optional<std::vector<Ostrax>> list;
    ListOstraxesResponse out;
    auto e = first_error({r->nullable("ostraxes", list, as_list(decode_ostrax)),
                          r->nullable("nextPageToken", out.next_page_token, as_string)});
    if (!e) return std::unexpected(std::move(e.error()));
    if (list) out.ostraxes = std::move(*list);
    return out;
}

// The time fields are spelled with underscores on the wire, unlike the camel-case names in the
// other records.
std::expected<SecretMetadata, std::string> decode_secret_metadata(const Json& v) {
    auto r = record(v, "SecretMetadata");
    if (!r) return std::unexpected(std::move(r.error()));
    SecretMetadata m;
    auto e = first_error({r->required("version", m.version, as_i64),
                          r->required("created_time", m.created_time, as_string),
                          r->required("updated_time", m.updated_time, as_string)});
    if (!e) return std::unexpected(std::move(e.error()));
    return m;
}

// An absent or null "secrets" gives an empty list, not an error.
std::expected<std::vector<std::string>, std::string> decode_list_secrets(const Json& v) {
    auto r = record(v, "ListSecretsResponse");
    if (!r) return std::unexpected(std::move(r.error()));
    std::optional<std::vector<std::string>> list;
    if (auto e = r->nullable("secrets", list, as_strings); !e) return std::unexpected(std::move(e.error()));
    return list ? std::move(*list) : std::vector<std::string>{};
}

// Only "type" is required, since one struct serves for each kind of frame. Its value isn't checked
// here: an unknown kind decodes normally and is left to the caller.
std::expected<SearchFrame, std::string> decode_search_frame(const Json& v) {
    auto r = record(v, "SearchFrame");
    if (!r) return std::unexpected(std::move(r.error()));
    SearchFrame f;
    auto e = first_error({r->required("type", f.kind, as_string), r->optional("name", f.name, as_string),
                          r->optional("line", f.line, as_i64), r->optional("column", f.column, as_i64),
                          r->optional("text", f.text, as_string), r->optional("before", f.before, as_strings),
                          r->optional("after", f.after, as_strings),
                          r->nullable("stats", f.stats, decode_search_stats),
                          r->optional("truncated", f.truncated, as_bool)});
    if (!e) return std::unexpected(std::move(e.error()));
    return f;
}

// At this level "version" is an object decoded as a whole entry; inside that entry the same name
// is a plain string. Null or absent leaves it unset.
std::expected<ObjectBioFrame, std::string> decode_bio_frame(const Json& v) {
    auto r = record(v, "ObjectBioFrame");
    if (!r) return std::unexpected(std::move(r.error()));
    ObjectBioFrame f;
    auto e = first_error({r->required("type", f.kind, as_string), r->optional("key", f.key, as_string),
                          r->nullable("version", f.version, decode_bio_entry),
                          r->optional("returned", f.returned, as_i64),
                          r->optional("totalVersions", f.total_versions, as_i64),
                          r->optional("truncated", f.truncated, as_bool),
                          r->optional("nextAfter", f.next_after, as_string), r->optional("error", f.error, as_string)});
    if (!e) return std::unexpected(std::move(e.error()));
    return f;
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// Compact members joined into one object.
class ObjectWriter {
public:
    // Writes both arguments as they are, so the key must need no escaping and the value must
    // already be valid JSON. An empty `out_` marks the first member, which opens the object; later
    // ones get a comma.
    void raw(std::string_view key, std::string_view json_value) {
        out_ += out_.empty() ? "{" : ",";
        out_ += fmt::format("\"{}\":{}", key, json_value);
    }
    Result<void> text(std::string_view key, std::string_view value) {
        auto q = quote(value);
        if (!q) return std::unexpected(std::move(q.error()));
        raw(key, *q);
        return {};
    }
    // An empty vector is written as []. The member is added only after each value has been quoted,
    // so a failure leaves the writer as it was.
    Result<void> texts(std::string_view key, const std::vector<std::string>& values) {
        std::string list = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto q = quote(values[i]);
            if (!q) return std::unexpected(std::move(q.error()));
            list += (i ? "," : "") + *q;
        }
        raw(key, list + "]");
        return {};
    }
    // Builds the nested object in a writer of its own. The map's keys are data and not fixed
    // names, so they go through `text_member`, which quotes them too; an empty map gives {}.
    Result<void> map(std::string_view key, const StringMap& values) {
        ObjectWriter inner;
        for (const auto& [k, v] : values)
            if (auto r = inner.text_member(k, v); !r) return r;
        raw(key, inner.finish());
        return {};
    }
    // Adds the closing brace to a copy and leaves `out_` open. With no members there is no opening
    // brace yet, hence the separate case.
    std::string finish() const { return out_.empty() ? "{}" : out_ + "}"; }

private:
    Result<void> text_member(std::string_view key, std::string_view value) {
        auto k = quote(key);
        if (!k) return std::unexpected(std::move(k.error()));
        auto v = quote(value);
        if (!v) return std::unexpected(std::move(v.error()));
        out_ += (out_.empty() ? "{" : ",") + *k + ":" + *v;
        return {};
    }

    // The object so far, without its closing brace; empty until the first member is written.
    std::string out_;
};

}  // namespace

// A name "n" with the upgrade flag set gives {"name":"n","upgradeExisting":true}. A false flag is
// left out, while metadata that is set but empty is still sent as {}.
std::expected<std::string, std::string> encode(const CreateOstraxRequest& r) {
    ObjectWriter w;
    if (auto e = w.text("name", r.name); !e) return std::unexpected(std::move(e.error()));
    if (r.kms_key_id)
        if (auto e = w.text("kmsKeyId", *r.kms_key_id); !e) return std::unexpected(std::move(e.error()));
    if (r.upgrade_existing) w.raw("upgradeExisting", "true");
    if (r.metadata)
        if (auto e = w.map("metadata", *r.metadata); !e) return std::unexpected(std::move(e.error()));
    return w.finish();
}

std::expected<std::string, std::string> encode(const SearchRequest& r) {
    ObjectWriter w;
    if (!r.prefix.empty())
        if (auto e = w.text("prefix", r.prefix); !e) return std::unexpected(std::move(e.error()));
    // Written even when empty, unlike the prefix and the extensions.
    if (auto e = w.texts("patterns", r.patterns); !e) return std::unexpected(std::move(e.error()));
    if (!r.extensions.empty())
        if (auto e = w.texts("extensions", r.extensions); !e) return std::unexpected(std::move(e.error()));
    if (r.ignore_case) w.raw("ignoreCase", "true");
    // Has three states: unset is left out, while an explicit false is sent.
    if (r.recursive) w.raw("recursive", *r.recursive ? "true" : "false");
    // Zero stands for "not set" and is left out, so a zero can't be sent explicitly; other values,
    // negative ones included, are written as they are.
    const auto number = [&](std::string_view key, std::int64_t v) {
        if (v != 0) w.raw(key, fmt::format("{}", v));
    };
    number("maxFileSize", r.max_file_size);
    number("maxTotalBytes", r.max_total_bytes);
    if (r.multiline) w.raw("multiline", "true");
    number("before", r.before);
    number("after", r.after);
    number("context", r.context);
    return w.finish();
}

}  // namespace orvek_client::memory_client::json

namespace orvek_client::memory_client {

// The ordered JSON type keeps members in the order they are assigned, so moving these lines
// changes the printed output.
std::string to_json_text(const Ostrax& o) {
    nlohmann::ordered_json j;
    j["name"] = o.name;
    j["bucket"] = o.bucket;
    j["uuid"] = o.uuid;
    j["createdAt"] = o.created_at;
    j["encryption"] = o.encryption;
    j["compression"] = o.compression;
    j["kmsKeyId"] = o.kms_key_id;
    j["format"] = o.format;
    j["upgraded"] = o.upgraded;
    if (o.metadata) {
        // Creates the object before the loop, so that metadata which is set but empty prints as {}
        // and stays distinct from null.
        j["metadata"] = nlohmann::ordered_json::object();
        for (const auto& [k, v] : *o.metadata) j["metadata"][k] = v;
    } else {
        j["metadata"] = nullptr;
    }
    // Indents by two spaces and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced
    // instead of raising an exception, so such text prints here although `quote` refuses it.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvek_client::memory_client
