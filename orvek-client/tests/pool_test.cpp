// The endpoint pool against several listening ports of the project's test store, which serve
// one store (one index, one set of objects) as instances on shared data would: round-robin
// order, time-outs and fail-over, offline marking and the health probes that bring an
// endpoint back, uploads across endpoints, and operations retried after an attempt that had
// already taken effect.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/credentials_file.hpp"
#include "orvek_client/multi_endpoint_client.hpp"

namespace {

using namespace client_test;
using orvek_client::MultiEndpointS3Client;
using orvek_client::TlsOptions;
using K = orvek_client::S3RequestError::Kind;
using namespace std::chrono_literals;

TestStore& store() { return TestStore::shared(); }

// Listening ports of the shared store, closed again with the test.
struct Endpoints {
    std::vector<std::uint16_t> ports;
    explicit Endpoints(int n) {
        for (int i = 0; i < n; ++i) ports.push_back(store().open_listener());
    }
    ~Endpoints() {
        for (auto p : ports) store().close_listener(p);
        store().reset();
    }
    std::string url(std::size_t i) const { return TestStore::endpoint_of(ports.at(i)); }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < ports.size(); ++i) out.push_back(url(i));
        return out;
    }
    void stop(std::size_t i) const { store().close_listener(ports.at(i)); }
    void restart(std::size_t i) const { ASSERT_EQ(store().open_listener(ports.at(i)), ports.at(i)); }
};

MultiEndpointS3Client pool_of(const Endpoints& e, std::size_t write_part_size = zc::DEFAULT_PART_SIZE) {
    std::vector<zc::ZeltoClient> clients;
    for (const auto& url : e.urls()) {
        auto c = store_config();
        c.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(url);
        c.write_part_size = write_part_size;
        clients.push_back(store_client(std::move(c)));
    }
    return MultiEndpointS3Client(std::move(clients));
}

// A pool whose store proved its extensions, so that their requests go out.
void probe_extensions(MultiEndpointS3Client& pool) {
    pool.probe_extensions_on({kBucket, unique_key("mnt") + "/", true});
    run(pool.probe_extensions());
}

// Probes list the bucket (a logged request that answers 200); an `interval` long enough means
// "never during the test".
constexpr const char* kHealthPath = "/bucket";
void start_probes(MultiEndpointS3Client& pool, const Endpoints& e, std::chrono::milliseconds interval,
                  bool optimistic = false) {
    ASSERT_TRUE(pool.start_health_checks(e.urls(), kHealthPath, interval, 2s, optimistic, TlsOptions{}));
}

std::size_t probes_on(std::uint16_t port) {
    std::size_t n = 0;
    for (const auto& entry : store().request_log())
        if (entry["url"] == kHealthPath && entry["port"] == port) ++n;
    return n;
}

// The ports that took the requests whose URL holds `needle`, in order.
std::vector<std::uint16_t> ports_of(const std::string& needle) {
    std::vector<std::uint16_t> out;
    for (const auto& entry : store().request_log())
        if (entry["url"].get<std::string>().find(needle) != std::string::npos) out.push_back(entry["port"].get<std::uint16_t>());
    return out;
}

// Waits for a condition that a background thread brings about.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

void put(MultiEndpointS3Client pool, const std::string& key, const std::string& data) {
    auto r = run(pool.put_object_single(kBucket, key, {}, Bytes::from_string(data)));
    ASSERT_TRUE(r) << r.error().debug_string();
}

std::string get(MultiEndpointS3Client pool, const std::string& key) {
    auto shared = std::make_shared<MultiEndpointS3Client>(std::move(pool));
    auto out = run(read_all(shared, kBucket, key, {}));
    EXPECT_FALSE(out.error) << out.error->debug_string();
    return out.data;
}

struct Capture {
    std::shared_ptr<orvek_base::log::CaptureSubscriber> sink = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped{sink};
    std::size_t count(std::string_view needle) const { return sink->find(needle).size(); }
};

TEST(EndpointPool, RoundRobinSkipsOfflineEndpoints) {
    Endpoints e(3);
    auto pool = pool_of(e);
    const std::string key = unique_key("rr");
    put(pool, key, "x");
    store().reset();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(pool.head_object(kBucket, key, {})));
    EXPECT_EQ(ports_of(key), (std::vector<std::uint16_t>{e.ports[1], e.ports[2], e.ports[0], e.ports[1], e.ports[2],
                                                         e.ports[0]}));

    // Copies share the cursor and the flags.
    MultiEndpointS3Client copy = pool;
    start_probes(pool, e, 1h);
    const auto c = pool.counter();
    ASSERT_EQ(c % 3, 1u);
    Capture log;
    pool.mark_timed_out(1);
    pool.mark_timed_out(1);  // one message per transition
    EXPECT_EQ(log.count("endpoint 1 marked offline due to request timeout"), 1u);
    auto chosen = pool.next_client();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->first, 2u);
    EXPECT_EQ(pool.counter(), c + 2);
    EXPECT_EQ(pool.next_client()->first, 0u);

    pool.mark_timed_out(0);
    pool.mark_timed_out(2);
    auto none = pool.next_client();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), K::BackendDown);
    EXPECT_EQ(log.count("all endpoints are offline; returning BackendDown error"), 1u);
    EXPECT_TRUE(copy.is_online(1));  // a copy made before the probes has no flags
}

TEST(EndpointPool, FailsOverWhenAnInstanceStopsAndTakesItBackAfterItsProbe) {
    Endpoints e(3);
    auto pool = pool_of(e);
    pool.set_request_timeout(5s);
    start_probes(pool, e, 200ms);
    Capture log;
    const std::string key = unique_key("failover");
    put(pool, key, "payload");
    for (int i = 0; i < 12; ++i) {
        if (i == 4) e.stop(1);
        EXPECT_EQ(get(pool, key), "payload") << "request " << i;
    }
    EXPECT_TRUE(eventually([&] { return !pool.is_online(1); }));
    EXPECT_TRUE(pool.is_online(0));
    EXPECT_TRUE(pool.is_online(2));

    e.restart(1);
    EXPECT_TRUE(eventually([&] { return pool.is_online(1); }));
    EXPECT_EQ(log.count("endpoint " + e.url(1) + " is back online"), 1u);
    store().reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(pool, key), "payload");
    const auto ports = ports_of(key);
    EXPECT_NE(std::find(ports.begin(), ports.end(), e.ports[1]), ports.end());
}

TEST(EndpointPool, BackendDownWhenEveryEndpointIsDown) {
    Endpoints e(2);
    auto pool = pool_of(e);
    start_probes(pool, e, 100ms);
    e.stop(0);
    e.stop(1);
    ASSERT_TRUE(eventually([&] { return !pool.is_online(0) && !pool.is_online(1); }));
    auto r = run(pool.list_objects(kBucket, std::nullopt, "/", 10, ""));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().client_error());
    EXPECT_EQ(r.error().client_error()->kind(), K::BackendDown);
    EXPECT_EQ(r.error().client_error()->to_string(), "All backend servers are offline");
    const auto meta = r.error().meta();
    EXPECT_EQ(meta.http_code, 502);
    EXPECT_EQ(meta.error_code, "BackendDown");
    EXPECT_EQ(meta.error_message, "All backend servers are offline");
}

TEST(EndpointPool, TimedOutAttemptsMoveOnAndMarkTheEndpoint) {
    Endpoints e(2);
    auto pool = pool_of(e);
    const std::string key = unique_key("slow");
    put(pool, key, "v");
    pool.set_request_timeout(500ms);
    start_probes(pool, e, 1h);
    Capture log;
    const auto first = static_cast<std::size_t>(pool.counter() % 2);
    store().add_faults({{{"kind", "hang"}, {"port", e.ports[first]}, {"method", "HEAD"}}});
    ASSERT_TRUE(run(pool.head_object(kBucket, key, {})));
    EXPECT_FALSE(pool.is_online(first));
    EXPECT_EQ(log.count(fmt::format("endpoint {} marked offline due to request timeout", first)), 1u);

    // Without another online endpoint the last time-out is BackendDown.
    store().add_faults({{{"kind", "hang"}, {"method", "HEAD"}}});
    auto r = run(pool.head_object(kBucket, key, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().client_error()->kind(), K::BackendDown);
    EXPECT_FALSE(pool.is_online(1 - first));

    // A service error comes back from the first endpoint that answers, marking nothing.
    Endpoints f(2);
    auto fresh = pool_of(f);
    fresh.set_request_timeout(5s);
    start_probes(fresh, f, 1h);
    auto missing = run(fresh.head_object(kBucket, unique_key("absent"), {}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().service_error());
    EXPECT_TRUE(fresh.is_online(0) && fresh.is_online(1));
}

// One throttled answer used to take the only endpoint out, failing every later request with
// BackendDown until a probe brought it back.
TEST(EndpointPool, ThrottlingIsNotAnOutage) {
    Endpoints e(1);
    auto pool = pool_of(e);
    const std::string key = unique_key("busy");
    put(pool, key, "v");
    start_probes(pool, e, 1h);
    store().add_faults({{{"kind", "503"}, {"code", "SlowDown"}, {"method", "HEAD"}, {"times", 10}}});
    auto r = run(pool.head_object(kBucket, key, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().client_error()->kind(), K::Throttled);
    EXPECT_TRUE(pool.is_online(0));
    store().reset();
    EXPECT_TRUE(run(pool.head_object(kBucket, key, {})));
}

// An answer the store meant is no outage: a refused, malformed or unsatisfiable request used
// to take its endpoint offline and, with a request time-out, every other endpoint in turn.
TEST(EndpointPool, AnswersOfTheStoreLeaveTheEndpointsOnline) {
    Endpoints e(2);
    auto pool = pool_of(e);
    probe_extensions(pool);
    pool.set_request_timeout(5s);
    start_probes(pool, e, 1h);
    const std::string key = unique_key("refused");
    put(pool, key, "v");
    for (const char* status : {"403", "400", "416", "404"}) {
        SCOPED_TRACE(status);
        store().reset();
        store().add_faults({{{"kind", status}, {"code", "Scripted"}, {"method", "HEAD"}, {"times", 10}}});
        auto r = run(pool.head_object(kBucket, key, {}));
        ASSERT_FALSE(r);
        EXPECT_TRUE(pool.is_online(0) && pool.is_online(1));
        EXPECT_EQ(ports_of(key).size(), 1u) << "sent again through the other endpoint";
    }
    // So do answers that the operation has no service error for: a PUT refused with
    // AccessDenied, a PUT or a rename answered 409.
    struct Refusal {
        const char* status;
        const char* code;
        bool rename;
    };
    for (const Refusal& c : {Refusal{"403", "AccessDenied", false}, Refusal{"409", "Conflict", false},
                             Refusal{"409", "Conflict", true}}) {
        SCOPED_TRACE(std::string(c.status) + (c.rename ? " rename" : " put"));
        store().reset();
        store().add_faults({{{"kind", c.status}, {"code", c.code}, {"method", "PUT"}, {"times", 10}}});
        const bool failed = c.rename ? !run(pool.rename_object(kBucket, key, key + ".moved", {}))
                                     : !run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("w")));
        EXPECT_TRUE(failed);
        EXPECT_TRUE(pool.is_online(0) && pool.is_online(1));
        EXPECT_EQ(ports_of(key).size(), 1u) << "sent again through the other endpoint";
    }
    // No answer, or a failing store, still counts against an endpoint.
    store().reset();
    store().add_faults({{{"kind", "500"}, {"method", "HEAD"}, {"times", 100}}});
    ASSERT_FALSE(run(pool.head_object(kBucket, key, {})));
    EXPECT_FALSE(pool.is_online(0) || pool.is_online(1));
    EXPECT_EQ(ports_of(key).size(), 6u);  // three attempts through each endpoint
}

// ---- Uploads of a local file ------------------------------------------------------------------

constexpr std::size_t kPart = 5 * 1024 * 1024;

struct StagedFile {
    std::filesystem::path path;
    orvek_base::SharedFile file;
    std::string data;
    explicit StagedFile(std::size_t size) : data(payload(size, static_cast<std::uint32_t>(size))) {
        path = std::filesystem::temp_directory_path() / ("orvek-pool-" + std::to_string(::getpid()) + "-" + std::to_string(size));
        std::ofstream(path, std::ios::binary) << data;
        auto f = orvek_base::File::open(path, O_RDONLY);
        if (!f) throw std::runtime_error("cannot open staged file");
        file = std::make_shared<orvek_base::File>(std::move(*f));
    }
    ~StagedFile() { std::filesystem::remove(path); }
};

TEST(EndpointPool, MultipartUploadSurvivesAnEndpointDyingAfterItsCreation) {
    Endpoints e(2);
    auto pool = pool_of(e, kPart);
    pool.set_request_timeout(2s);
    start_probes(pool, e, 1h);  // flags, so that a part's retry skips the endpoint that timed out
    StagedFile staged(2 * kPart + 12345);
    const std::string key = unique_key("survivor");
    // Endpoint 1 stops answering anything of the upload once it exists.
    store().add_faults({{{"kind", "hang"}, {"port", e.ports[1]}, {"query", "uploadId="}, {"times", 100}}});
    auto r = run(pool.put_object_from_file(kBucket, key, {}, staged.file, staged.data.size()));
    ASSERT_TRUE(r) << r.error().debug_string();
    store().reset();
    EXPECT_EQ(get(pool, key), staged.data);
}

TEST(EndpointPool, MultipartUploadAbortsOnceWhenAPartFailsEverywhere) {
    Endpoints e(3);
    auto pool = pool_of(e, kPart);
    StagedFile staged(3 * kPart);
    const std::string key = unique_key("doomed");
    store().add_faults({{{"kind", "400"}, {"code", "InvalidArgument"}, {"query", "partNumber=2&"}, {"times", 100}}});
    auto r = run(pool.put_object_from_file(kBucket, key, {}, staged.file, staged.data.size()));
    ASSERT_FALSE(r);
    std::size_t part2 = 0, aborts = 0, completes = 0;
    for (const auto& entry : store().request_log()) {
        const auto url = entry["url"].get<std::string>();
        if (url.find(key.substr(2)) == std::string::npos) continue;
        if (url.find("partNumber=2&") != std::string::npos) ++part2;
        if (entry["method"] == "DELETE" && url.find("uploadId=") != std::string::npos) ++aborts;
        if (entry["method"] == "POST" && url.find("uploadId=") != std::string::npos) ++completes;
    }
    EXPECT_EQ(part2, 3u);  // once through each endpoint
    EXPECT_EQ(aborts, 1u);
    EXPECT_EQ(completes, 0u);
}

boost::asio::awaitable<void> broken_backoff(zc::retry::Duration) {
    throw std::runtime_error("the back-off broke");
    co_return;
}

// Anything that throws inside a part's task fails the upload, which used to wait for ever.
TEST(EndpointPool, APartTaskThatThrowsFailsTheUpload) {
    Endpoints e(2);
    auto pool = pool_of(e, kPart);
    StagedFile staged(3 * kPart);
    const std::string key = unique_key("throws");
    zc::retry::ScopedSleeper sleeper(broken_backoff);
    store().add_faults({{{"kind", "503"}, {"method", "PUT"}, {"query", "partNumber=2&"}, {"times", 100}}});
    auto r = run_within(pool.put_object_from_file(kBucket, key, {}, staged.file, staged.data.size()), 60s);
    ASSERT_TRUE(r.has_value()) << "the upload never returned";
    ASSERT_FALSE(*r);
    ASSERT_TRUE(r->error().client_error());
    EXPECT_NE(r->error().client_error()->to_string().find("the back-off broke"), std::string::npos);
}

// The completion's answer is lost after the store completed the upload: the retry through the
// next endpoint finds no such upload, and used to be reported as the upload's failure.
TEST(EndpointPool, CompletionThatTookEffectIsNotReportedAsFailed) {
    Endpoints e(2);
    auto pool = pool_of(e, kPart);
    StagedFile staged(kPart + 1);
    const std::string key = unique_key("completed");
    store().add_faults({{{"kind", "short"}, {"after", 0}, {"method", "POST"}, {"query", "uploadId="}}});
    auto r = run(pool.put_object_from_file(kBucket, key, {}, staged.file, staged.data.size()));
    ASSERT_TRUE(r) << r.error().debug_string();
    auto head = run(pool.head_object(kBucket, key, {}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->etag, r->etag);
    EXPECT_EQ(get(pool, key), staged.data);
}

// A rename whose first attempt timed out after the store had done it.
TEST(EndpointPool, RenameThatTookEffectIsNotReportedAsFailed) {
    Endpoints e(2);
    auto pool = pool_of(e);
    probe_extensions(pool);
    const std::string src = unique_key("from");
    const std::string dst = unique_key("to");
    put(pool, src, "moved");
    pool.set_request_timeout(500ms);
    store().add_faults({{{"kind", "late"}, {"ms", 3000}, {"method", "PUT"}, {"path", "/bucket/" + dst}}});
    auto r = run(pool.rename_object(kBucket, src, dst, {}));
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(get(pool, dst), "moved");
    EXPECT_FALSE(run(pool.head_object(kBucket, src, {})));
}

// The pool keeps the contract's default for extra delete headers: a forced directory delete
// reaches the store as a plain DELETE of the key (emptiness was checked just before).
TEST(EndpointPool, DeleteWithHeadersSendsAPlainDelete) {
    Endpoints e(1);
    auto pool = pool_of(e);
    const std::string key = unique_key("dir") + "/";
    put(pool, key, "");
    auto r = run(pool.delete_object_with_headers(kBucket, key, {{"x-zelto-force-delete", "true"}}));
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_FALSE(run(pool.head_object(kBucket, key, {})));
    std::size_t deletes = 0;
    for (const auto& entry : store().request_log()) {
        if (entry["method"] != "DELETE" || entry["url"].get<std::string>().find(key.substr(0, key.size() - 1)) == std::string::npos)
            continue;
        ++deletes;
        EXPECT_FALSE(entry["headers"].contains("x-zelto-force-delete")) << entry.dump();
    }
    EXPECT_EQ(deletes, 1u);
}

// A conditional PUT whose first attempt timed out after the store had stored it.
TEST(EndpointPool, ConditionalPutThatTookEffectIsNotReportedAsFailed) {
    Endpoints e(2);
    auto pool = pool_of(e);
    const std::string key = unique_key("cond");
    auto first = run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("one")));
    ASSERT_TRUE(first);
    pool.set_request_timeout(500ms);
    store().add_faults({{{"kind", "late"}, {"ms", 3000}, {"method", "PUT"}, {"path", "/bucket/" + key}}});
    oc::PutObjectSingleParams params;
    params.if_match = first->etag;
    auto second = run(pool.put_object_single(kBucket, key, params, Bytes::from_string("two")));
    ASSERT_TRUE(second) << second.error().debug_string();
    EXPECT_EQ(get(pool, key), "two");

    // The same for the one PUT of a small staged file.
    StagedFile staged(100);
    params.if_match = second->etag;
    store().add_faults({{{"kind", "late"}, {"ms", 3000}, {"method", "PUT"}, {"path", "/bucket/" + key}}});
    auto third = run(pool.put_object_from_file(kBucket, key, params, staged.file, staged.data.size()));
    ASSERT_TRUE(third) << third.error().debug_string();
    EXPECT_EQ(get(pool, key), staged.data);

    // A condition that really fails is still a failure.
    params.if_match = first->etag;
    auto stale = run(pool.put_object_single(kBucket, key, params, Bytes::from_string("three")));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().service_error()->kind(), oc::PutObjectError::PreconditionFailed);
}

TEST(EndpointPool, WritersStayOnTheirEndpoint) {
    Endpoints e(2);
    auto pool = pool_of(e, kPart);
    const std::string key = unique_key("writer");
    auto started = run(pool.put_object_overwrite(kBucket, key, 0, {}));
    ASSERT_TRUE(started);
    const std::string data = payload(kPart + 10);
    auto writer = std::move(*started);
    ASSERT_TRUE(run(writer->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))));
    ASSERT_TRUE(run(writer->complete()));
    const auto ports = ports_of(key);
    ASSERT_FALSE(ports.empty());
    for (auto p : ports) EXPECT_EQ(p, ports.front());
    EXPECT_EQ(get(pool, key), data);

    // With every endpoint offline a streaming upload cannot start.
    start_probes(pool, e, 1h);
    pool.mark_timed_out(0);
    pool.mark_timed_out(1);
    StagedFile staged(10);
    auto none = run(pool.put_object_from_file_streaming(kBucket, key, {}, std::nullopt, staged.file));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().client_error()->kind(), K::BackendDown);
}

// ---- Rotated credentials ----------------------------------------------------------------------

// The credentials file is rewritten (whole, and sometimes half) while requests run: every
// request is signed with one whole set, the one in force when it started.
TEST(EndpointPool, RotatedCredentialsSignEveryRequestWhole) {
    TestStore rotating(orvek_testing::TestStoreOptions{}, "AKONE:secret-one,AKTWO:secret-two");
    const auto path = std::filesystem::temp_directory_path() / ("orvek-rotating-" + std::to_string(::getpid()) + ".json");
    auto creds_of = [](int n) {
        return n == 1 ? std::string(R"({"access_key_id":"AKONE","secret_access_key":"secret-one"})")
                      : std::string(R"({"access_key_id":"AKTWO","secret_access_key":"secret-two"})");
    };
    auto rewrite = [&](const std::string& text) {
        const auto tmp = path.string() + ".tmp";
        std::ofstream(tmp, std::ios::trunc) << text;
        ::chmod(tmp.c_str(), 0600);
        std::filesystem::rename(tmp, path);
    };
    rewrite(creds_of(1));
    // Looked at on every request, so that rotations land between requests.
    auto provider = orvek_client::CredentialsFileProvider::with_recheck(path, std::chrono::nanoseconds(0));
    ASSERT_TRUE(provider);
    auto shared = std::make_shared<orvek_client::CredentialsFileProvider>(std::move(*provider));
    std::vector<zc::ZeltoClient> clients;
    for (int i = 0; i < 2; ++i) {
        zc::S3ClientConfig c;
        c.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(rotating.endpoint());
        c.auth_config = zc::CredentialsFile{shared};
        clients.push_back(store_client(std::move(c)));
    }
    MultiEndpointS3Client pool(std::move(clients));
    const std::string key = unique_key("rotated");
    put(pool, key, "v");

    std::atomic<bool> done{false};
    std::thread rotator([&] {
        for (int i = 0; !done; ++i) {
            if (i % 5 == 4) {
                std::ofstream(path, std::ios::trunc) << creds_of(1).substr(0, 20);  // half written
            } else {
                rewrite(creds_of(1 + i % 2));
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(run(pool.head_object(kBucket, key, {}))) << "request " << i;
    done = true;
    rotator.join();
    std::filesystem::remove(path);

    std::set<std::string> keys;
    for (const auto& entry : rotating.request_log()) {
        EXPECT_EQ(entry["signature"], "ok");
        const auto auth = entry["headers"]["authorization"].get<std::string>();
        keys.insert(auth.substr(auth.find("Credential=") + 11, 5));
    }
    EXPECT_EQ(keys, (std::set<std::string>{"AKONE", "AKTWO"}));
}

// ---- Health probes ----------------------------------------------------------------------------

TEST(EndpointPool, ProbesTakeErroringEndpointsOutAfterThreeAnswers) {
    Endpoints e(1);
    auto pool = pool_of(e);
    store().add_faults({{{"kind", "503"}, {"path", kHealthPath}, {"port", e.ports[0]}, {"times", 2}}});
    start_probes(pool, e, 100ms);
    // Two errors, then a healthy answer: never out.
    ASSERT_TRUE(eventually([&] { return probes_on(e.ports[0]) >= 4; }));
    EXPECT_TRUE(pool.is_online(0));
    store().add_faults({{{"kind", "503"}, {"path", kHealthPath}, {"port", e.ports[0]}, {"times", 5}}});
    EXPECT_TRUE(eventually([&] { return !pool.is_online(0); }));
    EXPECT_TRUE(eventually([&] { return pool.is_online(0); }));
}

TEST(EndpointPool, OptimisticProbesSleepUntilARequestFails) {
    Endpoints e(2);
    auto pool = pool_of(e);
    pool.set_request_timeout(300ms);
    start_probes(pool, e, 100ms, true);
    std::this_thread::sleep_for(600ms);
    auto pings = [&](std::size_t i) { return probes_on(e.ports[i]); };
    EXPECT_EQ(pings(0), 1u);  // one probe, one interval after the start
    EXPECT_EQ(pings(1), 1u);

    const std::string key = unique_key("wake");
    put(pool, key, "v");
    const auto first = static_cast<std::size_t>(pool.counter() % 2);
    store().add_faults({{{"kind", "hang"}, {"port", e.ports[first]}, {"method", "HEAD"}}});
    ASSERT_TRUE(run(pool.head_object(kBucket, key, {})));
    // The failure woke that probe, which brings the endpoint back.
    EXPECT_TRUE(eventually([&] { return pool.is_online(first) && pings(first) == 2; }));
    EXPECT_EQ(pings(1 - first), 1u);
}

bool health_thread_running() {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "health-check-wo") return true;  // the kernel keeps 15 characters
    }
    return false;
}

TEST(EndpointPool, LastCopyStopsTheProbes) {
    Endpoints e(1);
    {
        auto pool = pool_of(e);
        start_probes(pool, e, 50ms, true);
        MultiEndpointS3Client copy = pool;
        EXPECT_TRUE(eventually(health_thread_running));  // once the thread has named itself
        pool = pool_of(e);
        EXPECT_TRUE(health_thread_running());
    }
    EXPECT_FALSE(health_thread_running());
}

TEST(EndpointPool, ProbeUrl) {
    using orvek_client::multi_endpoint_client::health_probe_url;
    EXPECT_EQ(health_probe_url("http://h:1/", "/health"), "http://h:1/health");
    EXPECT_EQ(health_probe_url("http://h:1//", "health"), "http://h:1health");
    EXPECT_EQ(health_probe_url("http://h:1/base", "/h"), "http://h:1/base/h");
}

}  // namespace
