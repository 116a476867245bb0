/*
 * Turns the YAML text of a --config file into a ConfigFile. Events pulls parser events one at a
 * time, TreeBuilder assembles them into a Node tree with aliases expanded, and read_document walks
 * the root mapping and hands each value to the Reader that keys() pairs with its name. A null
 * value leaves its setting unset, as if the key were missing. Errors travel up as text, with a
 * position where one is known, until parse_config_text adds the file's path and checks the
 * version.
 */
#include "mount/config_file.hpp"

#include <sys/stat.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "orvek_fs/object_cache/budget.hpp"
#include "common/cmd_util.hpp"
#include "common/io_util.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "common/path_util.hpp"

namespace orvek::config_file {

using orvek_base::ErrorPtr;

// ---- A document as a tree ---------------------------------------------------------------------

namespace {

// One value of the document, with `kind` telling which of the fields below is filled. Children are
// held by value, so copying a node copies its whole subtree; aliases rely on this.
struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    std::string value;
    // A plain scalar without an explicit tag: its type comes from its text.
    bool plain = true;
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based
    std::vector<Node> items;                      // Sequence
    std::vector<std::pair<Node, Node>> entries;   // Mapping

    // Ready to be appended to an error message, hence the leading space.
    std::string at() const { return fmt::format(" at line {} column {}", line, column); }
};

struct ParseFailure {
    std::string message;
};

// Owns the libyaml parser and its current event. Copying is deleted because two copies would
// release the same memory.
class Events {
public:
    // The parser keeps a pointer into `text` and does not copy it, so the text must outlive this
    // object.
    explicit Events(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Events() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // The returned pointer refers to the one stored event, which the next call releases and
    // overwrites. Callers must copy what they need from it before they ask for another.
    std::expected<const yaml_event_t*, ParseFailure> next() {
        if (has_event_) yaml_event_delete(&event_);
        // Cleared before parsing, so that after a failed parse the destructor does not delete an
        // event that was never delivered.
        has_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string msg = parser_.problem ? parser_.problem : "invalid YAML";
            if (parser_.context) msg = std::string(parser_.context) + ": " + msg;
            // libyaml counts lines and columns from 0, while messages count from 1.
            return std::unexpected(ParseFailure{fmt::format("{} at line {} column {}", msg, parser_.problem_mark.line + 1,
                                                            parser_.problem_mark.column + 1)});
        }
        has_event_ = true;
        return &event_;
    }

private:
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
};

// Counts the node itself and everything under it, mapping keys included: the mapping `a: 1` counts
// as 3.
std::size_t node_count(const Node& n) {
    std::size_t count = 1;
    for (const auto& item : n.items) count += node_count(item);
    for (const auto& [k, v] : n.entries) count += node_count(k) + node_count(v);
    return count;
}

// Builds nodes by recursion over the same Events object that load_single_document reads, so each
// call to node() must consume exactly the events of its own subtree. Anchors and the node budget
// last for the builder's lifetime, that is, for the whole text.
class TreeBuilder {
public:
    explicit TreeBuilder(Events& events) : events_(events) {}

    // The node that begins with `e`, anchors recorded and aliases copied.
    std::expected<Node, ParseFailure> node(const yaml_event_t* e) {
        Node n;
        n.line = e->start_mark.line + 1;
        n.column = e->start_mark.column + 1;
        // Each level costs stack here and in every walk of the tree; the settings need three.
        if (depth_ >= kMaxDepth)
            return std::unexpected(ParseFailure{fmt::format("the document nests deeper than {} levels{}", kMaxDepth, n.at())});
        // The level is given back on every return path, errors included. The check above runs
        // before the increment, so 64 nested nodes are accepted and the 65th is refused.
        const Nested nested(depth_);
        // Aliases are copied; a document that multiplies itself through them is refused.
        if (e->type == YAML_ALIAS_EVENT) {
            auto it = anchors_.find(reinterpret_cast<const char*>(e->data.alias.anchor));
            if (it == anchors_.end()) return std::unexpected(ParseFailure{"unknown anchor" + n.at()});
            // An alias costs as many nodes as the subtree it repeats, charged before the copy is
            // made. With the budget of 100000, an anchored list of 999 scalars counts 1000 for
            // each use.
            if (!spend(node_count(it->second))) return std::unexpected(ParseFailure{"the document holds too many nodes" + n.at()});
            // The copy keeps the line and column of the anchored node, so a later type error
            // points to the anchor and not to the alias.
            return it->second;
        }
        if (!spend(1)) return std::unexpected(ParseFailure{"the document holds too many nodes" + n.at()});
        const char* anchor = nullptr;
        switch (e->type) {
            case YAML_SCALAR_EVENT: {
                n.value.assign(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
                const char* tag = reinterpret_cast<const char*>(e->data.scalar.tag);
                // Quoted and block scalars are strings whatever they contain, and so is a plain
                // one tagged `!!str`. Other tags do not change how the text is typed.
                n.plain = e->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                          (!tag || std::strcmp(tag, "tag:yaml.org,2002:str") != 0);
                anchor = reinterpret_cast<const char*>(e->data.scalar.anchor);
                break;
            }
            case YAML_SEQUENCE_START_EVENT: {
                n.kind = Node::Kind::Sequence;
                // The anchor is copied now because the first call to next() below releases the
                // event that holds it.
                std::string a = e->data.sequence_start.anchor ? reinterpret_cast<const char*>(e->data.sequence_start.anchor) : "";
                while (true) {
                    auto next = events_.next();
                    if (!next) return std::unexpected(next.error());
                    if ((*next)->type == YAML_SEQUENCE_END_EVENT) break;
                    auto item = node(*next);
                    // Any failure inside an item ends the whole build; no partial tree is handed
                    // out.
                    if (!item) return item;
                    n.items.push_back(std::move(*item));
                }
                // Recorded only once the sequence is complete, so an alias inside it cannot refer
                // to the sequence itself and no cycle can arise. A later anchor of the same name
                // replaces the earlier one.
                if (!a.empty()) anchors_[a] = n;
                return n;
            }
            case YAML_MAPPING_START_EVENT: {
                n.kind = Node::Kind::Mapping;
                std::string a = e->data.mapping_start.anchor ? reinterpret_cast<const char*>(e->data.mapping_start.anchor) : "";
                while (true) {
                    auto next = events_.next();
                    if (!next) return std::unexpected(next.error());
                    if ((*next)->type == YAML_MAPPING_END_EVENT) break;
                    // Key and value events alternate, and a key may itself be a sequence or a
                    // mapping here; read_document is what insists on scalar keys.
                    auto key = node(*next);
                    if (!key) return key;
                    auto value_event = events_.next();
                    if (!value_event) return std::unexpected(value_event.error());
                    auto value = node(*value_event);
                    if (!value) return value;
                    n.entries.emplace_back(std::move(*key), std::move(*value));
                }
                if (!a.empty()) anchors_[a] = n;
                return n;
            }
            default:
                return std::unexpected(ParseFailure{"unexpected YAML event" + n.at()});
        }
        // No event was pulled since the scalar's own, so its anchor pointer is still valid here.
        if (anchor) anchors_[anchor] = n;
        return n;
    }

private:
    static constexpr std::size_t kMaxDepth = 64;

    // Holds a reference to the builder's depth counter, raising it for the lifetime of one node()
    // call.
    struct Nested {
        explicit Nested(std::size_t& depth) : depth_(++depth) {}
        ~Nested() { --depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;
        std::size_t& depth_;
    };

    bool spend(std::size_t nodes) {
        // Comparing before subtracting keeps the unsigned budget from wrapping around. A refused
        // request leaves it unchanged.
        if (nodes > budget_) return false;
        budget_ -= nodes;
        return true;
    }

    Events& events_;
    std::map<std::string, Node> anchors_;
    std::size_t budget_ = 100'000;
    std::size_t depth_ = 0;
};

// The one document of the stream; an empty stream and a second document are errors.
std::expected<Node, ParseFailure> load_single_document(std::string_view text) {
    Events events(text);
    TreeBuilder builder(events);
    std::optional<Node> doc;
    while (true) {
        auto e = events.next();
        if (!e) return std::unexpected(e.error());
        const auto type = (*e)->type;
        if (type == YAML_STREAM_END_EVENT) break;
        // Skips the event that opens the stream. The end of a document is not seen here, as it is
        // consumed below together with its root.
        if (type != YAML_DOCUMENT_START_EVENT) continue;
        // Tested before the second root is built, so its content is never turned into nodes.
        if (doc)
            return std::unexpected(ParseFailure{"deserializing from YAML containing more than one document is not supported"});
        auto root_event = events.next();
        if (!root_event) return std::unexpected(root_event.error());
        auto root = builder.node(*root_event);
        if (!root) return std::unexpected(root.error());
        doc = std::move(*root);
        auto end = events.next();
        if (!end) return std::unexpected(end.error());
    }
    if (!doc) return std::unexpected(ParseFailure{"EOF while parsing a value"});
    return std::move(*doc);
}

// ---- Scalar types ----------------------------------------------------------------------------

enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

// Empty text counts as null, so `region:` with nothing after it leaves the region unset. The
// caller must rule out quoted scalars first, as scalar_type does.
bool is_null_text(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// Hexadecimal and octal need at least one digit after the prefix and take no sign. A bare leading
// zero does not mean octal: 0755 passes as a run of decimal digits.
bool is_int_text(std::string_view v) {
    if (v.starts_with("0x")) return v.size() > 2 && v.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
    if (v.starts_with("0o")) return v.size() > 2 && v.find_first_not_of("01234567", 2) == std::string_view::npos;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts `1.`, `.5` and `1e3`, and refuses `.` and `1e`. Plain integers pass as well, so
// scalar_type must ask is_int_text first.
bool is_float_text(std::string_view v) {
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        return i - start;
    };
    std::size_t whole = digits();
    std::size_t frac = 0;
    if (i < v.size() && v[i] == '.') {
        ++i;
        frac = digits();
    }
    if (whole == 0 && frac == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Anything left over makes the text a string: `1.2.3` stops at its second dot.
    return i == v.size();
}

// The order of the tests matters: quoted text is settled first, and integers are recognised before
// floats. Spellings such as `yes` and `off` are strings, because only the forms of true and false
// count as booleans.
ScalarType scalar_type(const Node& n) {
    if (!n.plain) return ScalarType::String;
    const std::string& v = n.value;
    if (is_null_text(v)) return ScalarType::Null;
    if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return ScalarType::Bool;
    if (is_int_text(v)) return ScalarType::Int;
    if (is_float_text(v)) return ScalarType::Float;
    return ScalarType::String;
}

bool is_null(const Node& n) { return n.kind == Node::Kind::Scalar && scalar_type(n) == ScalarType::Null; }

// How a type error names what it found.
std::string found(const Node& n) {
    if (n.kind == Node::Kind::Sequence) return "sequence";
    if (n.kind == Node::Kind::Mapping) return "map";
    switch (scalar_type(n)) {
        case ScalarType::Null: return "unit value";
        case ScalarType::Bool: return fmt::format("boolean `{}`", n.value);
        case ScalarType::Int: return fmt::format("integer `{}`", n.value);
        case ScalarType::Float: return fmt::format("floating point `{}`", n.value);
        case ScalarType::String: break;
    }
    return "string " + orvek_base::text::quote(n.value);
}

std::string type_error(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(n), expected);
}

// An integer scalar's value when it is not negative and fits 64 bits.
std::expected<std::uint64_t, std::string> unsigned_value(const Node& n, std::string_view type_name, std::uint64_t max) {
    if (n.kind != Node::Kind::Scalar || scalar_type(n) != ScalarType::Int) return std::unexpected(type_error(n, type_name));
    std::string_view v = n.value;
    unsigned radix = 10;
    if (v.starts_with("0x")) {
        radix = 16;
        v.remove_prefix(2);
    } else if (v.starts_with("0o")) {
        radix = 8;
        v.remove_prefix(2);
    }
    auto parsed = orvek_base::parse::parse_u64(v, radix);
    // `max` is the limit of the member's own type, so 4294967296 is refused for a 32-bit setting
    // and unsigned_member can narrow the result without losing bits.
    if (!parsed || *parsed > max)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n.value, type_name));
    return *parsed;
}

// ---- Members by value kind -------------------------------------------------------------------

using Reader = std::function<std::expected<void, std::string>(const Node&, ConfigFile&)>;

// Any scalar is taken by its raw text, so an unquoted `version: 1.0` yields "1.0". Null leaves the
// member unset, whereas a quoted empty string sets it to empty text. `expected` is kept as a view
// inside the reader, which lives in a static table, so it must point to a string literal.
template <typename T>
Reader text_member(std::optional<T> ConfigFile::*member, std::string_view expected) {
    return [member, expected](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (n.kind != Node::Kind::Scalar) return std::unexpected(type_error(n, expected));
        if (!is_null(n)) c.*member = T(n.value);
        return {};
    };
}

Reader text(std::optional<std::string> ConfigFile::*m) { return text_member(m, "a string"); }
Reader path(std::optional<Path> ConfigFile::*m) { return text_member(m, "path string"); }

template <typename T>
Reader unsigned_member(std::optional<T> ConfigFile::*member, std::string_view type_name) {
    return [member, type_name](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (is_null(n)) return {};
        auto v = unsigned_value(n, type_name, std::numeric_limits<T>::max());
        if (!v) return std::unexpected(v.error());
        c.*member = static_cast<T>(*v);
        return {};
    };
}

Reader u64(std::optional<std::uint64_t> ConfigFile::*m) { return unsigned_member(m, "u64"); }
Reader u32(std::optional<std::uint32_t> ConfigFile::*m) { return unsigned_member(m, "u32"); }

Reader switch_(std::optional<bool> ConfigFile::*m) {
    return [m](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (is_null(n)) return {};
        if (n.kind != Node::Kind::Scalar || scalar_type(n) != ScalarType::Bool)
            return std::unexpected(type_error(n, "a boolean"));
        // The type check has left only the six spellings of true and false, so the first letter
        // decides.
        c.*m = n.value[0] == 't' || n.value[0] == 'T';
        return {};
    };
}

// A list must be written as a sequence; a single string is refused. An empty sequence sets an
// empty list, which differs from null, which leaves the member unset.
Reader text_list(std::optional<std::vector<std::string>> ConfigFile::*m) {
    return [m](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (is_null(n)) return {};
        if (n.kind != Node::Kind::Sequence) return std::unexpected(type_error(n, "a sequence"));
        std::vector<std::string> out;
        for (const auto& item : n.items) {
            if (item.kind != Node::Kind::Scalar) return std::unexpected(type_error(item, "a string"));
            // Items are taken as written, without a null test, so an item `~` becomes the text
            // "~".
            out.push_back(item.value);
        }
        // Stored only after each item has passed, so a bad item does not leave half a list behind.
        c.*m = std::move(out);
        return {};
    };
}

// Text handed to a parser of its own; its error message is the reading's.
template <typename T, typename F>
Reader from_str(std::optional<T> ConfigFile::*m, F parse) {
    return [m, parse](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (n.kind != Node::Kind::Scalar) return std::unexpected(type_error(n, "a string"));
        if (is_null(n)) return {};
        // The parser gets the text as written, whatever type it looks like, so an unquoted number
        // reaches it as its digits.
        auto v = parse(n.value);
        if (!v) {
            // Parsers report errors either as something a string can be built from or as an object
            // with to_string(). The test picks the right form at compile time for each parser.
            if constexpr (requires { std::string(v.error()); })
                return std::unexpected(std::string(v.error()));
            else
                return std::unexpected(v.error().to_string());
        }
        c.*m = std::move(*v);
        return {};
    };
}

Reader ttl(std::optional<TimeToLive> ConfigFile::*m) { return from_str(m, TimeToLive::from_str); }
Reader perm_bits(std::optional<std::uint16_t> ConfigFile::*m) { return from_str(m, parse_perm_bits); }

// An integer is stored as it stands, and a string goes through parse_size, whose own error is
// passed on.
Reader size(std::optional<std::uint64_t> ConfigFile::*m) {
    return [m](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (is_null(n)) return {};
        if (n.kind == Node::Kind::Scalar) {
            const auto type = scalar_type(n);
            // An integer that does not fit falls through to the general message at the end, as do
            // floats, booleans, sequences and mappings.
            if (type == ScalarType::Int) {
                if (auto v = unsigned_value(n, "u64", UINT64_MAX)) {
                    c.*m = *v;
                    return {};
                }
            } else if (type == ScalarType::String) {
                auto v = orvek_fs::object_cache::parse_size(n.value);
                if (!v) return std::unexpected(v.error());
                c.*m = *v;
                return {};
            }
        }
        return std::unexpected(std::string("data did not match any variant of untagged enum Size"));
    };
}

Reader checksums(std::optional<UploadChecksums> ConfigFile::*m) {
    return [m](const Node& n, ConfigFile& c) -> std::expected<void, std::string> {
        if (n.kind != Node::Kind::Scalar) return std::unexpected(type_error(n, "enum UploadChecksums"));
        if (is_null(n)) return {};
        // Compared by raw text and case-sensitively, so `off` works with or without quotes while
        // `CRC32C` is refused.
        if (n.value == "crc32c") {
            c.*m = UploadChecksums::Crc32c;
        } else if (n.value == "off") {
            c.*m = UploadChecksums::Off;
        } else {
            return std::unexpected(fmt::format("unknown variant `{}`, expected `crc32c` or `off`", n.value));
        }
        return {};
    };
}

// One accepted key and the reader that stores its value in the ConfigFile.
struct Key {
    std::string_view name;
    Reader read;
};

// The only list of accepted keys: a new setting needs a ConfigFile member and a row here. Names
// must be unique, since the lookup stops at the first match. The order shows in the unknown-field
// message and in config_keys(). The table is built on first use and does not change afterwards, so
// references and positions in it stay valid.
const std::vector<Key>& keys() {
    static const std::vector<Key> k = {
        {"version", text(&ConfigFile::version)},
        {"local", path(&ConfigFile::local)},
        {"local_size", size(&ConfigFile::local_size)},
        {"region", text(&ConfigFile::region)},
        {"endpoint_url", text_list(&ConfigFile::endpoint_url)},
        {"request_timeout", u64(&ConfigFile::request_timeout)},
        {"tls_ca_file", path(&ConfigFile::tls_ca_file)},
        {"tls_server_name", text(&ConfigFile::tls_server_name)},
        {"insecure_skip_tls_verify", switch_(&ConfigFile::insecure_skip_tls_verify)},
        {"agent", text(&ConfigFile::agent)},
        {"agent_manifest", path(&ConfigFile::agent_manifest)},
        {"session_file", path(&ConfigFile::session_file)},
        {"bio_agent", text(&ConfigFile::bio_agent)},
        {"bio_endpoint_file", path(&ConfigFile::bio_endpoint_file)},
        {"bio_session_key", text(&ConfigFile::bio_session_key)},
        {"metadata_ttl", ttl(&ConfigFile::metadata_ttl)},
        {"negative_metadata_ttl", ttl(&ConfigFile::negative_metadata_ttl)},
        {"metadata_dir_ttl", ttl(&ConfigFile::metadata_dir_ttl)},
        {"max_memory_target", u64(&ConfigFile::max_memory_target)},
        {"log_directory", path(&ConfigFile::log_directory)},
        {"trace_log", path(&ConfigFile::trace_log)},
        {"otlp_endpoint", text(&ConfigFile::otlp_endpoint)},
        {"otlp_export_interval", u64(&ConfigFile::otlp_export_interval)},
        {"storage_class", text(&ConfigFile::storage_class)},
        {"upload_checksums", checksums(&ConfigFile::upload_checksums)},
        {"infer_content_type", switch_(&ConfigFile::infer_content_type)},
        {"user_agent_prefix", text(&ConfigFile::user_agent_prefix)},
        {"read_only", switch_(&ConfigFile::read_only)},
        {"foreground", switch_(&ConfigFile::foreground)},
        {"debug", switch_(&ConfigFile::debug)},
        {"no_log", switch_(&ConfigFile::no_log)},
        {"virtual_host_style", switch_(&ConfigFile::virtual_host_style)},
        {"auto_unmount", switch_(&ConfigFile::auto_unmount)},
        {"allow_root", switch_(&ConfigFile::allow_root)},
        {"allow_other", switch_(&ConfigFile::allow_other)},
        {"log_metrics", switch_(&ConfigFile::log_metrics)},
        {"health_path", text(&ConfigFile::health_path)},
        {"health_interval", u64(&ConfigFile::health_interval)},
        {"health_timeout", u64(&ConfigFile::health_timeout)},
        {"health_optimistic", switch_(&ConfigFile::health_optimistic)},
        {"max_threads", u64(&ConfigFile::max_threads)},
        {"io_retry_timeout", u64(&ConfigFile::io_retry_timeout)},
        {"part_size", u64(&ConfigFile::part_size)},
        {"read_part_size", u64(&ConfigFile::read_part_size)},
        {"write_part_size", u64(&ConfigFile::write_part_size)},
        {"uid", u32(&ConfigFile::uid)},
        {"gid", u32(&ConfigFile::gid)},
        {"dir_mode", perm_bits(&ConfigFile::dir_mode)},
        {"file_mode", perm_bits(&ConfigFile::file_mode)},
        {"shared_gid", u32(&ConfigFile::shared_gid)},
        {"selinux_context", text(&ConfigFile::selinux_context)},
    };
    return k;
}

// Stops at the first problem, in document order. It does not require any key; the check for
// `version` is left to parse_config_text, so an empty document passes here and is refused there.
std::expected<ConfigFile, std::string> read_document(const Node& root) {
    ConfigFile c;
    // An empty plain document body is an empty mapping.
    if (root.kind == Node::Kind::Scalar && root.plain && root.value.empty()) return c;
    if (root.kind != Node::Kind::Mapping) return std::unexpected(type_error(root, "struct ConfigFile") + root.at());
    // One flag for each row of keys(). The members themselves could not reveal a repeated key,
    // because a null value leaves its member unset.
    std::vector<bool> seen(keys().size(), false);
    for (const auto& [key, value] : root.entries) {
        if (key.kind != Node::Kind::Scalar) return std::unexpected(type_error(key, "field identifier") + key.at());
        auto it = std::find_if(keys().begin(), keys().end(), [&](const Key& k) { return k.name == key.value; });
        if (it == keys().end()) {
            std::string expected;
            for (const auto& k : keys()) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k.name);
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}{}", key.value, expected, key.at()));
        }
        const auto index = static_cast<std::size_t>(it - keys().begin());
        if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`{}", key.value, key.at()));
        seen[index] = true;
        // Readers report no position, so the value's is added here. For a wrong item in a list
        // this is where the list begins.
        if (auto r = it->read(value, c); !r) return std::unexpected(r.error() + value.at());
    }
    return c;
}

// With a cause, the message becomes the context around it; without one, it stands alone.
ErrorPtr failure(std::string message, std::optional<std::string> cause = std::nullopt) {
    if (!cause) return cmd_util::message_error(std::move(message));
    return cmd_util::context_error(std::move(message), cmd_util::message_error(std::move(*cause)));
}

}  // namespace

// Derived from keys(), so the names cannot drift from what the reader accepts. The views point to
// string literals and stay valid for the life of the program.
const std::vector<std::string_view>& config_keys() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& k : keys()) v.push_back(k.name);
        return v;
    }();
    return names;
}

// Reads the text as octal whatever its form: "0755" gives 493, within the limit of 511. "1777"
// gives 1023 and is refused for its extra bit, while "200000" gives 65536, which exceeds 16 bits
// and gets the message about an invalid number.
std::expected<std::uint16_t, std::string> parse_perm_bits(std::string_view text) {
    auto v = orvek_base::parse::parse_u64(text, 8);
    if (!v || *v > 0xFFFF) return std::unexpected(std::string("must be a valid octal number"));
    if (*v > 0777) return std::unexpected(std::string("only user/group/other permissions are supported"));
    return static_cast<std::uint16_t>(*v);
}

// The version is checked last, after the whole document has been read. A file with another version
// and an unknown key is therefore reported for the key, not for the version.
std::expected<ConfigFile, ErrorPtr> parse_config_text(std::string_view text, const Path& path) {
    auto root = load_single_document(text);
    const std::string shown_path = path_util::display(path);
    if (!root) return std::unexpected(failure("failed to parse YAML --config " + shown_path, root.error().message));
    auto c = read_document(*root);
    if (!c) return std::unexpected(failure("failed to parse YAML --config " + shown_path, c.error()));
    if (!c->version)
        return std::unexpected(failure("--config " + shown_path + ": missing required `version` key; add `version: \"1.0\"`"));
    if (*c->version != "1.0")
        return std::unexpected(failure("--config " + shown_path + ": unsupported version " +
                                       orvek_base::text::quote(*c->version) + "; this build supports \"1.0\""));
    return std::move(*c);
}

std::expected<ConfigFile, ErrorPtr> read_config_file(const Path& path) {
    const std::string what = "failed to read --config " + path_util::display(path);
    // A pipe or a device gives its content once, but a daemon's child reads the file again
    // after the fork: it gets what this process read. A regular file is read afresh.
    // Only the thread that parses the arguments comes here, before any other thread exists.
    static std::map<std::string, std::string> streamed;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as regular. If stat fails,
    // the path is treated as not regular, and an error in opening it is reported by the read
    // below.
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
        // The lookup comes before the read because a drained pipe could not deliver its content
        // again. Entries are keyed by the path as spelled, so two names for one pipe are kept
        // apart.
        if (auto it = streamed.find(path.native()); it != streamed.end()) return parse_config_text(it->second, path);
    }
    auto text = io_util::read_text_file(path, kMaxConfigBytes);
    if (!text) return std::unexpected(failure(what, text.error()));
    // Saved before parsing, so even content that turns out to be invalid gives the same result on
    // a second call. A failed read is not saved.
    if (!regular) streamed[path.native()] = *text;
    return parse_config_text(*text, path);
}

}  // namespace orvek::config_file
