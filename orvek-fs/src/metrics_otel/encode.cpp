/*
 * Turns a collected batch into protobuf bytes and reads the collector's answer. Encoding runs from
 * encode_request through metric down to the single data points; each nested message is filled in a
 * buffer of its own and then copied into its parent behind its length. Decoding walks the fields
 * of the response, skips those it has no use for and gives up at the first malformed one. The
 * field numbers are the wire contract, so a changed number changes what the receiver reads.
 */
#include "metrics_otel/encode.hpp"

#include <bit>
#include <cstring>

namespace orvek_fs::metrics_otel {

namespace {

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

class Writer {
public:
    // Writes seven bits per byte, lowest group first, with the high bit set on all but the last
    // byte. 300 becomes 0xAC 0x02; zero still takes one byte.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    // The field number sits above the three bits of the wire type: field 7 with Len gives 7 * 8 +
    // 2 = 58, the single byte 0x3A.
    void tag(std::uint32_t field, WireType type) { varint((static_cast<std::uint64_t>(field) << 3) | type); }
    void fixed64(std::uint32_t field, std::uint64_t v) {
        tag(field, Fixed64);
        // Shifting the value out byte by byte gives the little-endian order of the wire on any
        // host.
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void double_field(std::uint32_t field, double v) { fixed64(field, std::bit_cast<std::uint64_t>(v)); }
    void uint_field(std::uint32_t field, std::uint64_t v) {
        tag(field, Varint);
        varint(v);
    }
    void sint32_field(std::uint32_t field, std::int32_t v) {
        tag(field, Varint);
        // Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The right
        // shift of the signed value yields all ones for a negative number, which flips the bits of
        // the doubled value.
        varint(static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)));
    }
    void bytes_field(std::uint32_t field, std::string_view s) {
        tag(field, Len);
        varint(s.size());
        out_.append(s);
    }
    // A nested message built by `fill`.
    template <typename F>
    void message(std::uint32_t field, F&& fill) {
        // The length precedes the content and is itself of variable size, so the content must be
        // complete before anything is written to the outer buffer. An empty `fill` still writes
        // the tag and a zero length.
        Writer inner;
        fill(inner);
        bytes_field(field, inner.out_);
    }
    // Packed repeated uint64.
    void packed_uint64(std::uint32_t field, const std::vector<std::uint64_t>& vs) {
        // An empty list is left out entirely, which a protobuf reader takes as no elements.
        if (vs.empty()) return;
        Writer inner;
        for (auto v : vs) inner.varint(v);
        bytes_field(field, inner.out_);
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

void key_value(Writer& w, std::uint32_t field, const std::pair<std::string, std::string>& kv) {
    w.message(field, [&](Writer& m) {
        m.bytes_field(1, kv.first);                                     // key
        m.message(2, [&](Writer& v) { v.bytes_field(1, kv.second); });  // AnyValue.string_value
    });
}

void buckets(Writer& w, std::uint32_t field, const ExpoHistogram::Buckets& b) {
    w.message(field, [&](Writer& m) {
        // Zero is the protobuf default, so leaving the field out reads back as offset 0. The same
        // holds for the scale of a histogram point.
        if (b.offset != 0) m.sint32_field(1, b.offset);
        m.packed_uint64(2, b.counts);
    });
}

void metric(Writer& w, const MetricData& md, const Batch& batch) {
    w.message(2, [&](Writer& m) {  // ScopeMetrics.metrics
        m.bytes_field(1, md.name);
        if (!md.unit.empty()) m.bytes_field(3, md.unit);
        // Shared by counters and gauges, whose points have the same layout; `field` is the number
        // of the repeated points in the enclosing message.
        auto number_points = [&](Writer& d, std::uint32_t field) {
            for (const auto& p : md.numbers) {
                d.message(field, [&](Writer& dp) {
                    dp.fixed64(2, batch.start_time_unix_nano);
                    dp.fixed64(3, batch.time_unix_nano);
                    // The variant decides the field: integers go to 6 as their two's complement
                    // bits, doubles to 4. Only one of the two is written for a point.
                    if (auto* i = std::get_if<std::int64_t>(&p.value)) dp.fixed64(6, static_cast<std::uint64_t>(*i));
                    else dp.double_field(4, std::get<double>(p.value));
                    for (const auto& kv : p.attributes) key_value(dp, 7, kv);
                });
            }
        };
        switch (md.kind) {
        case InstrumentKind::Counter:
            m.message(7, [&](Writer& sum) {  // Sum
                number_points(sum, 1);
                // The enum values of Temporality are the wire values, so the cast needs no
                // mapping; renumbering the enum would break the encoding.
                sum.uint_field(2, static_cast<std::uint64_t>(batch.temporality));
                sum.uint_field(3, 1);  // is_monotonic
            });
            break;
        case InstrumentKind::Gauge:
            m.message(5, [&](Writer& g) { number_points(g, 1); });
            break;
        case InstrumentKind::Histogram:
            m.message(10, [&](Writer& eh) {  // ExponentialHistogram
                for (const auto& p : md.histograms) {
                    eh.message(1, [&](Writer& dp) {
                        // Attributes are field 1 in a histogram point but field 7 in a number
                        // point.
                        for (const auto& kv : p.attributes) key_value(dp, 1, kv);
                        dp.fixed64(2, batch.start_time_unix_nano);
                        dp.fixed64(3, batch.time_unix_nano);
                        dp.fixed64(4, p.count);
                        dp.double_field(5, p.sum);
                        if (p.scale != 0) dp.sint32_field(6, p.scale);
                        dp.fixed64(7, p.zero_count);
                        buckets(dp, 8, p.positive);
                        buckets(dp, 9, p.negative);
                        // An empty histogram holds +infinity as min and -infinity as max, which
                        // must not be sent as measurements.
                        if (p.count > 0) {
                            dp.double_field(12, p.min);
                            dp.double_field(13, p.max);
                        }
                    });
                }
                eh.uint_field(2, static_cast<std::uint64_t>(batch.temporality));
            });
            break;
        }
    });
}

// Minimal reader for the response.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool done() const { return pos_ >= b_.size(); }
    // Accepts at most ten bytes (shifts 0 to 63). Returns false when the input ends inside a
    // number or the tenth byte still asks for more; `v` then holds a partial value.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) return false;
            auto c = static_cast<unsigned char>(b_[pos_++]);
            v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80)) return true;
        }
        return false;
    }
    // Steps over one field value whose tag has already been read. `len_value` is set only for Len
    // fields and is a view into the input, so it lives no longer than the body.
    bool skip(std::uint32_t type, std::string_view* len_value = nullptr) {
        std::uint64_t v;
        switch (type) {
        case Varint: return varint(v);
        case Fixed64: return advance(8);
        case Fixed32: return advance(4);
        case Len:
            // Comparing with the bytes that remain, instead of adding v to the position, cannot
            // overflow for a huge length.
            if (!varint(v) || v > b_.size() - pos_) return false;
            if (len_value) *len_value = b_.substr(pos_, v);
            pos_ += v;
            return true;
        default: return false;
        }
    }

private:
    bool advance(std::size_t n) {
        if (n > b_.size() - pos_) return false;
        pos_ += n;
        return true;
    }
    std::string_view b_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode_request(const Batch& batch, std::string_view scope_name) {
    Writer req;
    req.message(1, [&](Writer& rm) {       // ResourceMetrics
        rm.message(1, [](Writer&) {});     // Resource: no attributes
        rm.message(2, [&](Writer& sm) {    // ScopeMetrics
            sm.message(1, [&](Writer& scope) { scope.bytes_field(1, scope_name); });
            for (const auto& md : batch.metrics) metric(sm, md, batch);
        });
    });
    return req.take();
}

// Gives none for an empty body as well as for a malformed one, even if a partial-success field was
// already read before the bad bytes.
std::optional<PartialSuccess> decode_partial_success(std::string_view body) {
    Reader r(body);
    std::optional<PartialSuccess> out;
    while (!r.done()) {
        std::uint64_t tag;
        if (!r.varint(tag)) return std::nullopt;
        std::string_view value;
        if (!r.skip(static_cast<std::uint32_t>(tag & 7), &value)) return std::nullopt;
        // Only field 1 with wire type Len is of interest; skip has already moved past the others.
        if ((tag >> 3) != 1 || (tag & 7) != Len) continue;
        PartialSuccess ps;
        Reader inner(value);
        while (!inner.done()) {
            std::uint64_t t;
            if (!inner.varint(t)) return std::nullopt;
            if ((t >> 3) == 1 && (t & 7) == Varint) {
                std::uint64_t v;
                if (!inner.varint(v)) return std::nullopt;
                // A negative int64 travels as the ten-byte varint of its 64-bit pattern, which the
                // cast turns back into the signed value.
                ps.rejected_data_points = static_cast<std::int64_t>(v);
            } else {
                std::string_view s;
                if (!inner.skip(static_cast<std::uint32_t>(t & 7), &s)) return std::nullopt;
                // A known field number with another wire type is skipped like an unknown field.
                if ((t >> 3) == 2 && (t & 7) == Len) ps.error_message = std::string(s);
            }
        }
        // If the field occurs more than once, the last occurrence replaces the earlier ones whole.
        out = ps;
    }
    return out;
}

}  // namespace orvek_fs::metrics_otel
