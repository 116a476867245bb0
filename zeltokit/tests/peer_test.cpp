// The HTTP client and the S3 exchange against loopback peers that misbehave: peers that go
// quiet or trickle, reset or refuse connections, answer a range with other bytes, or send
// bodies too large to hold; and how body pieces share their read buffers.

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "scripted_peer.hpp"
#include "test_util.hpp"
#include "orvek_base/runtime.hpp"
#include "zelto/http/client.hpp"
#include "zelto/s3/creds/iam.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/builders/put_object.hpp"

namespace peer_test {

using namespace std::chrono_literals;
using zelto::http::HttpError;
using zelto_test::ScriptedPeer;
using zelto_test::run;
using Conn = ScriptedPeer::Conn;
namespace zh = zelto::http;
namespace s3 = zelto::s3;
using orvek_base::Bytes;

zh::HttpClient http_client(std::optional<std::chrono::milliseconds> idle) {
    zh::PoolConfig pool;
    pool.read_timeout = idle;
    return *zh::HttpClientBuilder().pool(pool).build();
}

boost::asio::awaitable<std::expected<Bytes, HttpError>> get_all(zh::HttpClient c, std::string url) {
    zh::Request req;
    req.method = "GET";
    req.url = std::move(url);
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await resp->read_all();
}

std::string head_200(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// An anonymous S3 client of a scripted peer.
s3::client::S3Client s3_client(const ScriptedPeer& peer, std::optional<std::chrono::milliseconds> idle = 2000ms) {
    auto base = *s3::http::BaseUrl::from_str(peer.endpoint());
    s3::client::ConnectionPoolConfig pool;
    pool.read_timeout = idle;
    return *s3::client::S3ClientBuilder(base).skip_region_lookup(true).connection_pool_config(pool).build();
}

// A GET whose body stream is read to its end: the I/O error code the stream ends with, if any.
boost::asio::awaitable<std::error_code> get_stream_error(s3::client::S3Client c) {
    auto got = co_await (*c.get_object("bucket", "k")).send();
    if (!got) co_return std::make_error_code(std::errc::invalid_argument);
    auto content = std::move(*got).content();
    if (!content) co_return std::make_error_code(std::errc::invalid_argument);
    auto s = co_await s3::ObjectContent::to_stream(std::move(*content));
    if (!s) co_return s.error().code;
    while (auto item = co_await s->first->next())
        if (!*item) co_return item->error().code;
    co_return std::error_code();
}

// ---- idle time-out ---------------------------------------------------------------------------

TEST(IdleTimeout, OnByDefault) {
    EXPECT_EQ(zh::PoolConfig{}.read_timeout, std::optional(60'000ms));
    EXPECT_EQ(s3::client::ConnectionPoolConfig{}.read_timeout, std::optional(60'000ms));
}

TEST(IdleTimeout, APeerThatStopsInTheMiddleOfABodyFailsTheRequest) {
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(1000) + std::string(100, 'x'));
        Conn::pause(1500ms);
    });
    auto r = run(get_all(http_client(200ms), peer.endpoint() + "/obj"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout) << r.error().message;
    EXPECT_NE(r.error().message.find("200 ms"), std::string::npos) << r.error().message;
}

TEST(IdleTimeout, APeerThatKeepsSendingSlowlyIsNotCutOff) {
    // Ten pieces 200 ms apart: the whole body takes twice the idle time-out, no gap comes near
    // it (wide margins: a loaded machine delays both sides).
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(1000));
        for (int i = 0; i < 10; ++i) {
            Conn::pause(200ms);
            c.send(std::string(100, static_cast<char>('a' + i)));
        }
    });
    auto r = run(get_all(http_client(1000ms), peer.endpoint() + "/obj"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 1000u);
    EXPECT_EQ((*r)[999], 'j');
}

TEST(IdleTimeout, AStalledGetStreamEndsWithATimedOutError) {
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(1000) + std::string(10, 'x'));
        Conn::pause(1500ms);
    });
    EXPECT_EQ(run(get_stream_error(s3_client(peer, 200ms))), std::make_error_code(std::errc::timed_out));
}

// ---- transport failures ---------------------------------------------------------------------

TEST(TransportFailures, ResetsRefusalsAndTimeoutsAreToldApart) {
    ScriptedPeer resetting([](Conn& c) {
        c.send(head_200(1000) + std::string(100, 'x'));
        Conn::pause(50ms);
        c.reset();
    });
    auto reset = run(get_all(http_client(2000ms), resetting.endpoint() + "/obj"));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, HttpError::Kind::Reset) << reset.error().message;
    EXPECT_TRUE(reset.error().is_transient());

    std::uint16_t closed_port;
    {
        ScriptedPeer gone([](Conn&) {});
        closed_port = gone.port();
    }
    auto refused = run(get_all(http_client(2000ms), "http://127.0.0.1:" + std::to_string(closed_port) + "/obj"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Refused) << refused.error().message;
    EXPECT_TRUE(refused.error().is_transient());

    // Through the S3 exchange: the error keeps its shape, tells its kind and reads as a
    // network failure, not as a request the library refused to build.
    ScriptedPeer resetting_early([](Conn& c) { c.reset(); });
    auto c = s3_client(resetting_early);
    auto r = run((*c.stat_object("bucket", "k")).send());
    ASSERT_FALSE(r);
    const auto& e = r.error();
    ASSERT_NE(e.validation(), nullptr);
    EXPECT_EQ(e.validation()->kind(), s3::error::ValidationErr::Kind::HttpError);
    EXPECT_EQ(e.transport_failure(), std::optional(HttpError::Kind::Reset)) << e.source_chain().back();
    EXPECT_TRUE(e.is_transient_transport_failure());
    EXPECT_EQ(e.to_string(), "Network error occurred");

    // A request that cannot be sent as built is no transport failure.
    s3::Multimap bad;
    bad.add("X-Bad", "a\r\nb");
    auto get = *c.get_object("bucket", "k");
    get.extra_headers = bad;
    auto refused_header = run(std::move(get).send());
    ASSERT_FALSE(refused_header);
    EXPECT_EQ(refused_header.error().transport_failure(), std::nullopt);
    EXPECT_EQ(refused_header.error().to_string(), "Validation error occurred");
}

TEST(TransportFailures, AResetInTheMiddleOfAGetStreamIsAConnectionReset) {
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(5000) + std::string(100, 'x'));
        Conn::pause(50ms);
        c.reset();
    });
    EXPECT_EQ(run(get_stream_error(s3_client(peer))), std::make_error_code(std::errc::connection_reset));
}

// ---- ranged answers ---------------------------------------------------------------------------

// The bytes [from, from + n) of an object of `size` bytes whose byte i is 'a' + i % 26.
std::string object_bytes(std::uint64_t from, std::uint64_t n) {
    std::string out(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
    return out;
}

// The body of a GET read to its end, or the failure's text.
boost::asio::awaitable<std::string> body_of(s3::client::S3Client c, std::uint64_t offset, std::uint64_t length) {
    auto op = *c.get_object("bucket", "k");
    op.offset = offset;
    op.length = length;
    auto got = co_await std::move(op).send();
    if (!got) co_return "failed: " + got.error().source_chain().back();
    auto content = std::move(*got).content();
    if (!content) co_return "failed: no content";
    auto s = co_await s3::ObjectContent::to_stream(std::move(*content));
    if (!s) co_return "failed: no stream";
    std::string out;
    while (auto item = co_await s->first->next()) {
        if (!*item) co_return "failed: " + item->error().to_string();
        out += (**item).to_string();
    }
    co_return out;
}

// A ranged GET is answered with the range asked: taken out of an answer that holds more (a 200
// with the whole object, as HTTP allows, or a wider 206), its rest never read; an answer that
// does not hold the range fails with the server's status.
TEST(RangedGet, TheRangeIsTakenOutOfAnAnswerThatHoldsIt) {
    struct Case {
        std::string name;
        std::uint64_t offset, length;
        std::string answer;  // status line and headers
        std::uint64_t from, body;  // the answer's bytes of the 1000-byte object
        bool ok;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"exact", 100, 100, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n", 100, 100, true, {}},
        {"clamped at the end", 900, 200, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 900-999/1000\r\n", 900,
         100, true, {}},
        {"whole object that is the range", 0, 100, "HTTP/1.1 200 OK\r\n", 0, 100, true, {}},
        {"whole object", 100, 100, "HTTP/1.1 200 OK\r\n", 0, 1000, true, {}},
        {"whole object, the range at its end", 950, 100, "HTTP/1.1 200 OK\r\n", 0, 1000, true, {}},
        {"a wider range", 100, 100, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50-299/1000\r\n", 50, 250,
         true, {}},
        {"whole object short of the range", 1000, 100, "HTTP/1.1 200 OK\r\n", 0, 1000, false,
         {"bytes 1000-1099", "whole object of 1000 bytes"}},
        {"another range", 100, 100, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n", 0, 100, false,
         {"bytes 100-199", "bytes 0-99/1000"}},
        {"no content range", 100, 100, "HTTP/1.1 206 Partial Content\r\n", 100, 100, false, {"bytes 100-199", "206"}},
        {"length not the range", 100, 100, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n", 100,
         50, false, {"bytes 100-199", "50 bytes"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        ScriptedPeer peer([&](Conn& c) {
            c.send(t.answer + "Content-Length: " + std::to_string(t.body) + "\r\n\r\n" + object_bytes(t.from, t.body));
        });
        auto c = s3_client(peer);
        const auto got = run(body_of(c, t.offset, t.length));
        if (t.ok) {
            EXPECT_EQ(got, object_bytes(t.offset, std::min<std::uint64_t>(t.length, 1000 - t.offset)));
            continue;
        }
        ASSERT_TRUE(got.starts_with("failed: ")) << got;
        for (const auto& m : t.mentions) EXPECT_NE(got.find(m), std::string::npos) << got;
        // The server's answer, with its status: not a failed exchange to be tried again.
        auto op = *c.get_object("bucket", "k");
        op.offset = t.offset;
        op.length = t.length;
        auto r = run(std::move(op).send());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().s3_server(), nullptr);
    }
}

// ---- body limits ---------------------------------------------------------------------------------

TEST(BodyLimits, ErrorDocumentsAndListingPagesAreCapped) {
    // An error answer announcing 2 MiB fails before its body is read.
    ScriptedPeer big_error([](Conn& c) {
        c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: 2097152\r\n\r\n<Error>");
        Conn::pause(200ms);
    });
    auto c = s3_client(big_error);
    auto r = run((*c.get_object("bucket", "k")).send());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().validation(), nullptr) << r.error().source_chain().back();
    EXPECT_EQ(r.error().validation()->http_kind(), std::optional(HttpError::Kind::TooLarge));
    EXPECT_NE(r.error().source_chain().back().find("1048576"), std::string::npos) << r.error().source_chain().back();

    // Without a length, the limit holds as the bytes arrive.
    ScriptedPeer chunked_error([](Conn& c) {
        c.send("HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string piece(64 * 1024, 'e');
        for (int i = 0; i < 40; ++i)
            if (!c.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) return;
        c.send("0\r\n\r\n");
    });
    auto chunked = run((*s3_client(chunked_error).get_object("bucket", "k")).send());
    ASSERT_FALSE(chunked);
    ASSERT_NE(chunked.error().validation(), nullptr) << chunked.error().source_chain().back();
    EXPECT_EQ(chunked.error().validation()->http_kind(), std::optional(HttpError::Kind::TooLarge));

    // A 200 that may hold an error document is capped like one.
    ScriptedPeer big_completion([](Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 2097152\r\n\r\n");
        Conn::pause(200ms);
    });
    std::vector<s3::types::PartInfo> parts;
    parts.emplace_back(1, *s3::types::ETag::make("e"), 5, std::nullopt);
    auto done = run(s3::builders::CompleteMultipartUpload(s3_client(big_completion), *s3::types::BucketName::make("bucket"),
                                                          *s3::types::ObjectKey::make("k"), s3::types::UploadId("u"), parts)
                        .send());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().validation()->http_kind(), std::optional(HttpError::Kind::TooLarge));

    // A listing page may be long, but not without end.
    ScriptedPeer big_page([](Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 67108865\r\n\r\n<ListBucketResult>");
        Conn::pause(200ms);
    });
    auto list = *s3_client(big_page).list_objects("bucket");
    auto stream = std::move(list).to_stream();
    auto page = run(stream->next());
    ASSERT_TRUE(page && !*page);
    EXPECT_EQ((*page).error().validation()->http_kind(), std::optional(HttpError::Kind::TooLarge));
}

// ---- role credentials ----------------------------------------------------------------------------

// A container credentials endpoint whose keys are due again at once.
ScriptedPeer container_endpoint() {
    return ScriptedPeer([](Conn& c) {
        const std::string doc =
            R"({"Code":"Success","AccessKeyId":"AKROLE","SecretAccessKey":"SKROLE","Token":"T","Expiration":"2000-01-01T00:00:00Z"})";
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
    });
}

struct ContainerEnv {
    ContainerEnv(const ScriptedPeer& peer, const char* token_var, const std::string& token) {
        ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (peer.endpoint() + "/creds").c_str(), 1);
        ::setenv(token_var, token.c_str(), 1);
    }
    ~ContainerEnv() {
        for (const char* v : {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                              "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"})
            ::unsetenv(v);
    }
};

TEST(RoleCredentials, TheTokenFileIsReadOffTheEventLoop) {
    auto peer = container_endpoint();
    const std::string fifo = fmt::format("/tmp/zelto-token-fifo-{}", ::getpid());
    ContainerEnv env(peer, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", fifo);
    s3::creds::IamRoleProvider p;
    std::optional<std::expected<s3::creds::Credentials, s3::error::ValidationErr>> got;
    EXPECT_TRUE(zelto_test::loop_stays_free(fifo, "file-token\n", p.ensure_credentials(), got));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->access_key, "AKROLE");
    ASSERT_EQ(peer.heads().size(), 1u);
    EXPECT_NE(peer.heads()[0].find("Authorization: file-token\r\n"), std::string::npos) << peer.heads()[0];
}

TEST(RoleCredentials, RefreshesShareOneHttpClient) {
    auto peer = container_endpoint();
    ContainerEnv env(peer, "AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok");
    s3::creds::IamRoleProvider p;
    ASSERT_TRUE(run(p.ensure_credentials()));
    auto first = p.http_client();
    ASSERT_TRUE(first);
    // The keys are due again at once: the second call refreshes, with the same client.
    ASSERT_TRUE(run(p.ensure_credentials()));
    EXPECT_EQ(peer.heads().size(), 2u);
    EXPECT_EQ(first->connections_opened(), 2u);
    EXPECT_EQ(first->idle_connections(), 0u);
}

// ---- the connections' own loop ------------------------------------------------------------------

// Requests sent from loops that end before the client does (as the FUSE handlers' run time
// does at unmount) leave their pooled connection on the client's own loop: the next sender
// reuses it, and dropping the client afterwards touches no ended loop.
TEST(HomeLoop, ConnectionsOutliveTheLoopsThatSentTheRequests) {
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(2) + "ok");
        // A second request on the same connection.
        if (ScriptedPeer::read_request(c)) c.send(head_200(2) + "ok");
    });
    orvek_base::EventLoopGroup home("home", 1);
    std::optional<zh::HttpClient> client = *zh::HttpClientBuilder().home(home.executor()).build();
    for (int round = 0; round < 2; ++round) {
        boost::asio::io_context sender;
        auto r = orvek_testing::run(sender, get_all(*client, peer.endpoint() + "/obj"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "ok");
    }
    EXPECT_EQ(client->connections_opened(), 1u);
    EXPECT_EQ(client->idle_connections(), 1u);
    client.reset();
}

// A client without a home loop keeps its connections on the sender's executor, here a strand,
// as an abortable task's is: requests from it leave that strand whole.
TEST(HomeLoop, WithoutOneRequestsGoFromTheSendersStrand) {
    ScriptedPeer peer([](Conn& c) {
        c.send(head_200(2) + "ok");
        if (ScriptedPeer::read_request(c)) c.send(head_200(2) + "ok");
    });
    boost::asio::io_context sender;  // outlives the client, whose idle connection is on it
    auto client = http_client(2000ms);
    for (int round = 0; round < 2; ++round) {
        auto got = boost::asio::co_spawn(boost::asio::make_strand(sender), get_all(client, peer.endpoint() + "/obj"),
                                         boost::asio::use_future);
        sender.restart();
        sender.run();
        auto r = got.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "ok");
    }
}

// ---- read buffers ----------------------------------------------------------------------------------

struct Pieces {
    std::vector<Bytes> held;               // the pieces, when kept
    std::vector<const std::uint8_t*> at;   // where each piece lay
};

boost::asio::awaitable<Pieces> pieces_of(zh::HttpClient c, std::string url, bool hold) {
    zh::Request req;
    req.method = "GET";
    req.url = std::move(url);
    auto resp = co_await c.send(std::move(req));
    Pieces out;
    if (!resp) co_return out;
    for (;;) {
        auto piece = co_await resp->next_chunk();
        if (!piece || !*piece) break;
        out.at.push_back((*piece)->data());
        if (hold) out.held.push_back(std::move(**piece));
    }
    co_return out;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(ReadBuffers, PiecesReuseOneBufferAndHeldPiecesStayIntact) {
    const std::string body = pattern((3u << 20) + 12345);
    ScriptedPeer peer([&](Conn& c) {
        c.send(head_200(body.size()));
        c.send(body);
    });
    auto client = http_client(2000ms);
    // Pieces dropped as soon as they are read: the next read goes into the same buffer. The
    // first piece may be handed out early and short, as a copy, so the count starts after it.
    auto dropped = run(pieces_of(client, peer.endpoint() + "/a", false));
    ASSERT_GE(dropped.at.size(), 3u);
    EXPECT_EQ(dropped.at[1], dropped.at[2]);
    // Pieces kept by the reader are never overwritten by later reads.
    auto held = run(pieces_of(client, peer.endpoint() + "/b", true));
    std::string joined;
    for (const auto& p : held.held) joined += p.view();
    EXPECT_EQ(joined, body);
}

TEST(ReadBuffers, ABodyOfKnownLengthEndsExactlyWhereTheNextAnswerBegins) {
    // The first body starts in the segment of its head and ends in later ones; the next answer
    // on the same connection follows at once.
    const std::string first = pattern((2u << 20) + 777);
    const std::string second = pattern(5000).substr(3000);
    ScriptedPeer peer([&](Conn& c) {
        c.send(head_200(first.size()) + first.substr(0, 1000));
        Conn::pause(20ms);
        c.send(first.substr(1000, 1u << 20));
        Conn::pause(20ms);
        c.send(first.substr(1000 + (1u << 20)));
        if (ScriptedPeer::read_request(c)) c.send(head_200(second.size()) + second);
    });
    auto client = http_client(2000ms);
    for (const auto* want : {&first, &second}) {
        auto got = run(pieces_of(client, peer.endpoint() + "/k", true));
        std::string joined;
        for (const auto& p : got.held) joined += p.view();
        EXPECT_EQ(joined.size(), want->size());
        EXPECT_TRUE(joined == *want);
    }
    EXPECT_EQ(client.connections_opened(), 1u);
}

// Tells the peer that the client has its first piece.
struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool got_piece = false;
};

// The size of the first piece of the answer's body, and the whole body.
boost::asio::awaitable<std::pair<std::size_t, std::string>> first_piece_and_body(zh::HttpClient c, std::string url,
                                                                                Handoff* handoff) {
    zh::Request req;
    req.method = "GET";
    req.url = std::move(url);
    auto resp = co_await c.send(std::move(req));
    std::pair<std::size_t, std::string> out{0, ""};
    if (!resp) co_return out;
    for (;;) {
        auto piece = co_await resp->next_chunk();
        if (!piece || !*piece) break;
        if (out.second.empty()) {
            out.first = (*piece)->size();
            std::lock_guard lk(handoff->mu);
            handoff->got_piece = true;
            handoff->cv.notify_all();
        }
        out.second += (*piece)->view();
    }
    co_return out;
}

TEST(ReadBuffers, TheFirstPieceOfALongBodyComesBeforeTheRestIsSent) {
    // The peer sends a part of the body and holds the rest back until the client has a piece
    // (or gives up waiting): a reader never waits for a buffer's worth that is not on its way.
    // Sent first: a long stretch, and the headers' first write of a server that writes 64 KiB
    // at a time.
    const std::string body = pattern(2u << 20);
    for (const std::size_t sent_first : {std::size_t{256 * 1024}, std::size_t{64 * 1024} - 300}) {
        SCOPED_TRACE(sent_first);
        Handoff handoff;
        ScriptedPeer peer([&](Conn& c) {
            c.send(head_200(body.size()) + body.substr(0, sent_first));
            {
                std::unique_lock lk(handoff.mu);
                handoff.cv.wait_for(lk, 10s, [&] { return handoff.got_piece; });
            }
            c.send(body.substr(sent_first));
        });
        auto [first_piece, joined] =
            run(first_piece_and_body(http_client(30000ms), peer.endpoint() + "/first", &handoff));
        EXPECT_GT(first_piece, 0u);
        EXPECT_LE(first_piece, sent_first);
        EXPECT_TRUE(joined == body);
    }
}

TEST(ReadBuffers, ASmallPieceDoesNotKeepALargeBufferAlive) {
    // A body without a length: its pieces come as they arrive, the last one small.
    ScriptedPeer peer([](Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string big(600 * 1024, 'b');
        c.send(fmt::format("{:x}\r\n{}\r\n", big.size(), big));
        Conn::pause(100ms);
        c.send("5\r\nsmall\r\n0\r\n\r\n");
    });
    auto pieces = run(pieces_of(http_client(2000ms), peer.endpoint() + "/c", true));
    ASSERT_GE(pieces.held.size(), 2u);
    const Bytes& small = pieces.held.back();
    EXPECT_EQ(small.view(), "small");
    // The memory that holds it is its own, sized to it.
    EXPECT_LT(::malloc_usable_size(const_cast<std::uint8_t*>(small.data())), 4096u);
}

}  // namespace peer_test
