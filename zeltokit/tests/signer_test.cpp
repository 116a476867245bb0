// Signature Version 4 against vectors computed by an independent signer, and the rules the
// vectors do not reach.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvek_base/time_fmt.hpp"
#include "test_util.hpp"
#include "zelto/s3/aws_chunked.hpp"
#include "zelto/s3/signer.hpp"

namespace {

using namespace zelto::s3;
using signer::SigningKeyCache;

// Cuts a fixed-position stamp of the form YYYYMMDDTHHMMSSZ: the date starts at offsets 0, 4 and 6,
// and the time at 9, 11 and 13, which steps over the T at 8. "20240102T030405Z" gives 2024-01-02
// 03:04:05 with a zero last field. The input must be a real date and time, because the result is
// dereferenced without a check.
utils::UtcTime amz(const std::string& s) {
    auto c = orvek_base::time_fmt::Civil{std::stoi(s.substr(0, 4)),
                                         static_cast<unsigned>(std::stoi(s.substr(4, 2))),
                                         static_cast<unsigned>(std::stoi(s.substr(6, 2))),
                                         static_cast<unsigned>(std::stoi(s.substr(9, 2))),
                                         static_cast<unsigned>(std::stoi(s.substr(11, 2))),
                                         static_cast<unsigned>(std::stoi(s.substr(13, 2))),
                                         0};
    return *orvek_base::time_fmt::from_civil(c);
}

TEST(Signer, MatchesIndependentSignerByteForByte) {
    // An unreadable file comes back as an empty string, which the JSON parser rejects by throwing,
    // so a wrong source directory fails the test.
    auto vectors = nlohmann::json::parse(zelto_test::read_file(zelto_test::source_path("zeltokit/tests/data/sigv4_vectors.json")));
    // Keeps a shortened vector file from passing just because the loop has little to compare.
    ASSERT_GE(vectors.size(), 5u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        Multimap headers, query;
        for (auto& [k, val] : v["headers"].items()) headers.add(k, val.get<std::string>());
        for (auto& [k, val] : v["query"].items()) query.add(k, val.get<std::string>());
        auto region = *types::Region::make(v["region"].get<std::string>());
        // The signing date comes from the vector's own x-amz-date header, so the signed header and
        // the scope agree on the day.
        auto date = amz(v["headers"]["x-amz-date"].get<std::string>());
        // A fresh cache for each vector means no key carries over from the one before.
        SigningKeyCache cache;
        auto p = signer::compute_signature(cache, v["service"].get<std::string>(), v["method"].get<std::string>(),
                                           v["path"].get<std::string>(), region, headers, query,
                                           v["access_key"].get<std::string>(), v["secret_key"].get<std::string>(),
                                           v["payload"].get<std::string>(), date);
        // Compared in the order they are built: the canonical request is hashed into the string to
        // sign, which is signed, and the signature goes into the authorization. The first mismatch
        // therefore shows the stage that diverged.
        EXPECT_EQ(p.canonical_request, v["canonical_request"].get<std::string>());
        EXPECT_EQ(p.string_to_sign, v["string_to_sign"].get<std::string>());
        EXPECT_EQ(p.signature, v["signature"].get<std::string>());
        EXPECT_EQ(p.authorization, v["authorization"].get<std::string>());
        if (v.contains("chunk_signatures")) {
            // Chunk signatures form a chain that starts at the request's seed signature. Each
            // computed value feeds the next call, so the order matters and one wrong chunk also
            // spoils those after it.
            std::string prev = p.context.seed_signature;
            for (std::size_t i = 0; i < v["chunk_hashes"].size(); ++i) {
                prev = signer::sign_chunk(p.context.signing_key, p.context.date_time, p.context.scope, prev,
                                          v["chunk_hashes"][i].get<std::string>());
                EXPECT_EQ(prev, v["chunk_signatures"][i].get<std::string>());
            }
            // The trailer continues the chain from the last chunk. Its text is hashed here, while
            // the chunk hashes are ready-made in the vector.
            EXPECT_EQ(signer::sign_trailer(p.context.signing_key, p.context.date_time, p.context.scope, prev,
                                           utils::sha256_hash(v["trailer"].get<std::string>())),
                      v["trailer_signature"].get<std::string>());
        }
    }
}

// The table pins these rules: outer spaces are trimmed and inner runs shrink to one space, but a
// tab stays; repeated values are sorted, so b then a gives "a,b"; an empty value beside another is
// dropped; Authorization and User-Agent are skipped in any case; names are lowercased and sorted.
TEST(Signer, CanonicalHeaderRules) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string signed_headers;
        std::string canonical;
    };
    const Case cases[] = {
        {{{"X-A", "  a   b  "}}, "x-a", "x-a:a b"},
        {{{"X-A", "a\tb"}}, "x-a", "x-a:a\tb"},
        {{{"X-A", "b"}, {"X-A", "a"}}, "x-a", "x-a:a,b"},
        {{{"X-A", ""}, {"X-A", "x"}}, "x-a", "x-a:x"},
        {{{"Authorization", "x"}, {"user-AGENT", "y"}, {"B", "1"}, {"a", "2"}}, "a;b", "a:2\nb:1"},
        // Spellings that differ only in case are one header covering every value.
        {{{"Content-Type", "text/plain"}, {"content-type", "application/json"}},
         "content-type",
         "content-type:application/json,text/plain"},
    };
    for (const auto& c : cases) {
        Multimap m;
        for (const auto& [k, v] : c.headers) m.add(k, v);
        auto ch = m.get_canonical_headers();
        EXPECT_EQ(ch.signed_headers, c.signed_headers);
        EXPECT_EQ(ch.canonical_headers, c.canonical);
    }
}

// Keys are sorted, but the values of one key keep insertion order, so k stays b then a, unlike
// header values. An empty value still writes "a=". Encoding twice would turn %20 into %2520.
TEST(Signer, CanonicalQueryKeepsValueOrderAndEncodesOnce) {
    Multimap q;
    q.add("k", "b");
    q.add("k", "a");
    q.add("b", "x y/z");
    q.add("a", "");
    EXPECT_EQ(q.get_canonical_query_string(), "a=&b=x%20y%2Fz&k=b&k=a");
}

TEST(Signer, KeyCacheDerivesOncePerDayRegionServiceAndSecret) {
    SigningKeyCache cache;
    auto date = amz("20240102T030405Z");
    auto r1 = *types::Region::make("r1");
    auto r2 = *types::Region::make("r2");
    auto k1 = cache.get("secret", date, r1, "s3");
    // One hour later is still 2 January, so the cached key is reused and the count stays at 1.
    cache.get("secret", date + std::chrono::hours(1), r1, "s3");
    EXPECT_EQ(cache.derivations(), 1u);
    cache.get("secret", date, r2, "s3");
    cache.get("secret", date, r1, "s3");
    EXPECT_EQ(cache.derivations(), 3u);  // one entry: alternating regions derive every time
    auto k4 = cache.get("other", date, r1, "s3");
    EXPECT_EQ(cache.derivations(), 4u);
    // k1 is read after its cache entry was replaced, so what get returns has to outlive that
    // replacement.
    EXPECT_NE(*k1, *k4);
    // Only the day changes here, to 3 January, and that alone forces a new derivation.
    cache.get("other", date + std::chrono::hours(24), r1, "s3");
    EXPECT_EQ(cache.derivations(), 5u);
}

TEST(Signer, RequestSignerSetsItsOwnProtocolHeaders) {
    signer::RequestSigner with_token("AK", "SK", std::string("TOK"));
    signer::SignRequestOptions o;
    o.service = "s3";
    o.method = "POST";
    o.host = "api.example.com:8443";
    o.path = "/v1/buckets";
    o.region = types::Region();
    // These two clash with headers the signer sets itself, in other spellings. Left in place, they
    // would merge with the signer's values in the canonical headers, because names there ignore
    // case.
    o.extra_headers.add("host", "evil.example.com");
    o.extra_headers.add("X-AMZ-DATE", "19700101T000000Z");
    o.extra_headers.add("content-type", "application/json");
    o.payload_sha256 = std::string(utils::EMPTY_SHA256);
    o.date = amz("20240102T030405Z");
    auto h = with_token.sign(o);
    EXPECT_EQ(h.get("Host")->at(0), "api.example.com:8443");
    // Lookup is case-sensitive: "Host" was just found while "host" must be absent, which proves
    // the caller's entry was removed and not merely outvoted.
    EXPECT_FALSE(h.contains("host"));
    EXPECT_FALSE(h.contains("X-AMZ-DATE"));
    EXPECT_EQ(h.get("X-Amz-Date")->at(0), "20240102T030405Z");
    EXPECT_EQ(h.get("X-Amz-Security-Token")->at(0), "TOK");
    auto auth = h.get("Authorization")->at(0);
    // The caller's content-type does not clash, so it is kept and signed, sorted in among the
    // signer's own headers.
    EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
              std::string::npos);

    // Without a token the header must be missing altogether, not present with an empty value.
    signer::RequestSigner no_token("AK", "SK", std::nullopt);
    o.extra_headers = Multimap();
    auto h2 = no_token.sign(o);
    EXPECT_FALSE(h2.contains("X-Amz-Security-Token"));
    // A new signer starts with an empty cache.
    EXPECT_EQ(no_token.key_derivations(), 1u);
}

}  // namespace
