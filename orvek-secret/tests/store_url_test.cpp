// The URL an HTTP secret store requests for a secret: the endpoint parsed as a browser parses
// it, the three segments appended, and the endpoint's parse failures.

#include <gtest/gtest.h>

#include "orvek_secret/http_store.hpp"
#include "store_url.hpp"

namespace orvek_secret {
namespace {

struct UrlCase {
    const char* endpoint;
    const char* name;
    const char* expected;  // the URL, or the error's text
};

TEST(SecretUrl, EndpointsAndNames) {
    const UrlCase cases[] = {
        // Trailing "/"s of the endpoint are gone before it is parsed.
        {"http://127.0.0.1:8080", "alpha", "http://127.0.0.1:8080/v1/secret/alpha"},
        {"http://127.0.0.1:8080/", "alpha", "http://127.0.0.1:8080/v1/secret/alpha"},
        {"http://127.0.0.1:8080///", "alpha", "http://127.0.0.1:8080/v1/secret/alpha"},
        {"http://127.0.0.1:8080/kv/", "alpha", "http://127.0.0.1:8080/kv/v1/secret/alpha"},
        // The query and the fragment stay after the new path.
        {"http://127.0.0.1:8080/?ns=team", "alpha", "http://127.0.0.1:8080/v1/secret/alpha?ns=team"},
        {"http://h.example/kv?ns=a b#frag", "x", "http://h.example/kv/v1/secret/x?ns=a%20b#frag"},
        // A name is always one segment.
        {"http://h.example", "team/alpha", "http://h.example/v1/secret/team%2Falpha"},
        {"http://h.example", "a b", "http://h.example/v1/secret/a%20b"},
        {"http://h.example", "50%", "http://h.example/v1/secret/50%25"},
        {"http://h.example", "q?#\"<>`{}", "http://h.example/v1/secret/q%3F%23%22%3C%3E%60%7B%7D"},
        {"http://h.example", "back\\slash", "http://h.example/v1/secret/back%5Cslash"},
        {"foo://h.example/base", "back\\slash", "foo://h.example/base/v1/secret/back\\slash"},
        {"http://h.example", "caf\xc3\xa9\x7f", "http://h.example/v1/secret/caf%C3%A9%7F"},
        {"http://h.example", "a=b&c+d~!", "http://h.example/v1/secret/a=b&c+d~!"},
        {"http://h.example", "%2e%2e", "http://h.example/v1/secret/%252e%252e"},
        // "." and ".." append nothing (the store refuses them before any request).
        {"http://h.example/kv", "..", "http://h.example/kv/v1/secret"},
        {"http://h.example/kv", ".", "http://h.example/kv/v1/secret"},
        // What the parser makes of the endpoint.
        {"HTTP://H.Example:80/A/./b/../c", "x", "http://h.example/A/c/v1/secret/x"},
        {"https://h.example:443", "x", "https://h.example/v1/secret/x"},
        {"https://h.example:8443", "x", "https://h.example:8443/v1/secret/x"},
        {"  http://h.example\t/kv \n", "x", "http://h.example/kv/v1/secret/x"},
        {"http:\\\\h.example\\kv", "x", "http://h.example/kv/v1/secret/x"},
        {"http://user:pa ss@h.example", "x", "http://user:pa%20ss@h.example/v1/secret/x"},
        {"http://0x7f.1", "x", "http://127.0.0.1/v1/secret/x"},
        {"http://2130706433", "x", "http://127.0.0.1/v1/secret/x"},
        {"http://0177.0.0.1.", "x", "http://127.0.0.1/v1/secret/x"},
        {"http://[0:0:0:0:0:0:0:1]:8200", "x", "http://[::1]:8200/v1/secret/x"},
        {"http://[2001:db8:0:0:1:0:0:1]", "x", "http://[2001:db8::1:0:0:1]/v1/secret/x"},
        {"http://[::ffff:192.168.0.1]", "x", "http://[::ffff:c0a8:1]/v1/secret/x"},
        {"http://B\xc3\xbc" "cher.example", "x", "http://xn--bcher-kva.example/v1/secret/x"},
        {"foo://h/p", "x", "foo://h/p/v1/secret/x"},
        {"foo:/p", "x", "foo:/p/v1/secret/x"},
        {"foo://h", "x", "foo://h/v1/secret/x"},
        // Failures, each from the first request.
        {"127.0.0.1:8080", "x", "invalid store endpoint: relative URL without a base"},
        {"/v1", "x", "invalid store endpoint: relative URL without a base"},
        {"", "x", "invalid store endpoint: relative URL without a base"},
        {"localhost:8080", "x", "store endpoint cannot be a base"},
        {"mailto:someone@example.com", "x", "store endpoint cannot be a base"},
        {"http://", "x", "invalid store endpoint: empty host"},
        {"http://:8080/kv", "x", "invalid store endpoint: empty host"},
        {"http://h.example:99999", "x", "invalid store endpoint: invalid port number"},
        {"http://h.example:80a", "x", "invalid store endpoint: invalid port number"},
        {"http://1.2.3.256", "x", "invalid store endpoint: invalid IPv4 address"},
        {"http://1.2.3.4.5", "x", "invalid store endpoint: invalid IPv4 address"},
        {"http://0x100000000", "x", "invalid store endpoint: invalid IPv4 address"},
        {"http://[1:2:3]", "x", "invalid store endpoint: invalid IPv6 address"},
        {"http://[::1", "x", "invalid store endpoint: invalid IPv6 address"},
        {"http://[1::2::3]", "x", "invalid store endpoint: invalid IPv6 address"},
        {"http://a<b", "x", "invalid store endpoint: invalid domain character"},
        {"http://a%20b", "x", "invalid store endpoint: invalid domain character"},
        {"http://a%ffb", "x", "invalid store endpoint: invalid international domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto url = secret_url(c.endpoint, c.name);
        if (url) {
            EXPECT_EQ(*url, c.expected);
        } else {
            EXPECT_EQ(url.error().to_string(), c.expected);
            EXPECT_EQ(url.error().kind(), SecretError::Kind::Other);
        }
    }
}

TEST(SecretUrl, RequestFormIsAStrictUriWithoutFragmentOrUserInformation) {
    auto url = store_url::parse("http://user:pw@h.example:81/a|b^[c]?q={x}|%zz#frag");
    ASSERT_TRUE(url);
    store_url::push_segment(*url, "n|m");
    EXPECT_EQ(url->serialize(), "http://user:pw@h.example:81/a|b^[c]/n|m?q={x}|%zz#frag");
    EXPECT_EQ(store_url::request_form(*url), "http://h.example:81/a%7Cb%5E%5Bc%5D/n%7Cm?q=%7Bx%7D%7C%25zz");
}

TEST(SecretUrl, Loopback) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:1", true},     {"http://127.9.8.7", true},      {"http://localhost", true},
        {"http://LOCALHOST:8200", true},  {"http://vault.localhost", true}, {"http://[::1]:8200", true},
        {"http://2130706433", true},      {"http://10.0.0.1", false},      {"http://127.example", false},
        {"http://vault.example", false},  {"http://[::2]", false},
    };
    for (const auto& [endpoint, loopback] : cases) {
        auto url = store_url::parse(endpoint);
        ASSERT_TRUE(url) << endpoint;
        EXPECT_EQ(store_url::is_loopback(*url), loopback) << endpoint;
    }
}

}  // namespace
}  // namespace orvek_secret
