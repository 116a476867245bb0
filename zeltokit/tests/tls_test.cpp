// The HTTP client over TLS against a loopback peer whose test CA and server certificate are
// made with openssl when the test starts: trust through an extra CA file, refusal of an
// untrusted certificate, server-name pinning and the insecure switch.

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "orvek_base/log.hpp"
#include "test_util.hpp"
#include "zelto/http/client.hpp"

namespace tls_test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
namespace fs = std::filesystem;

// A test CA and a certificate for "store.test" signed by it.
struct Pki {
    // Holds the keys and certificates. The process id in its name keeps parallel test runs apart.
    fs::path dir;
    Pki() {
        dir = fs::temp_directory_path() / ("orvek-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string d = dir.string();
        // The CA comes first because it signs the server's request, and set -e stops at the first
        // failing command so that the exit status reports it. The name that clients check is the
        // subjectAltName written to ext.cnf.
        const std::string script =
            "set -e; cd '" + d + "';"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=orvek-test-ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1;"
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=store.test >/dev/null 2>&1;"
            "printf 'subjectAltName=DNS:store.test\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        // The script is wrapped in double quotes for the outer shell, so it may use only single
        // quotes inside.
        if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    ~Pki() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
};

// Answers every HTTPS request on a loopback port with 200 "ok", on its own thread.
class TlsPeer {
public:
    // Port 0 lets the system pick a free port, which port() reads back later.
    explicit TlsPeer(const Pki& pki) : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        ctx_.use_certificate_chain_file((pki.dir / "server.pem").string());
        ctx_.use_private_key_file((pki.dir / "server.key").string(), ssl::context::pem);
        // The first accept must be queued before the thread starts, since run() returns at once
        // when it has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsPeer() {
        // A pending accept would keep run() going forever, so the loop is stopped first. The join
        // then ensures that no handler uses the members while they are destroyed.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (ec) return;
            auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), ctx_);
            // The handler's copy of stream keeps the connection alive. When a client refuses the
            // certificate, the stream is simply dropped and the peer goes on serving later tests.
            stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
                if (!hec) read(stream, std::make_shared<std::string>());
            });
            // Queues the next accept without waiting for this handshake, so a stalled client does
            // not block others.
            accept();
        });
    }
    // Collects input until the blank line that ends the request headers. The search covers the
    // whole buffer, so a terminator split across two reads is still found.
    void read(std::shared_ptr<ssl::stream<tcp::socket>> s, std::shared_ptr<std::string> buf) {
        auto chunk = std::make_shared<std::array<char, 4096>>();
        s->async_read_some(asio::buffer(*chunk), [this, s, buf, chunk](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            buf->append(chunk->data(), n);
            if (buf->find("\r\n\r\n") == std::string::npos) return read(s, buf);
            // Static because async_write only refers to the bytes, which must outlive this call.
            static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            asio::async_write(*s, asio::buffer(answer), [s](boost::system::error_code, std::size_t) {});
        });
    }

    asio::io_context io_;
    ssl::context ctx_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// On success text is the body, otherwise the error message.
struct Outcome {
    bool ok = false;
    std::string text;
};

// Takes its arguments by value so that the coroutine frame owns them while it is suspended. The
// HTTP status is not examined: ok means the body was read completely.
asio::awaitable<Outcome> get(zelto::http::HttpClient c, std::string url) {
    zelto::http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    auto r = co_await c.send(std::move(req));
    if (!r) co_return Outcome{false, r.error().to_string()};
    auto body = co_await r->read_all();
    co_return Outcome{body.has_value(), body ? body->to_string() : body.error().to_string()};
}

class Tls : public ::testing::Test {
protected:
    // Runs once for the suite. The peer loads its certificate files on construction, so the Pki
    // has to exist first.
    static void SetUpTestSuite() {
        pki_ = new Pki();
        peer_ = new TlsPeer(*pki_);
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete pki_;
    }
    // A client that reaches `name` at the peer's loopback address.
    static zelto::http::HttpClient client(const std::string& name, bool with_ca, bool insecure = false) {
        zelto::http::HttpClientBuilder b;
        // Maps the name straight to the peer without DNS, while the name itself still serves for
        // the certificate check. The URL must therefore use the same name.
        b.resolve(name, {tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer_->port())});
        if (with_ca) b.ca_file(pki_->dir / "ca.pem");
        if (insecure) b.insecure_skip_verify(true);
        return *b.build();
    }
    static std::string url(const std::string& name) { return "https://" + name + ":" + std::to_string(peer_->port()) + "/x"; }
    static Pki* pki_;
    static TlsPeer* peer_;
};
Pki* Tls::pki_ = nullptr;
TlsPeer* Tls::peer_ = nullptr;

TEST_F(Tls, TrustsTheExtraCaFileAndChecksThePinnedName) {
    auto trusted = zelto_test::run(get(client("store.test", true), url("store.test")));
    EXPECT_TRUE(trusted.ok) << trusted.text;
    EXPECT_EQ(trusted.text, "ok");
    // Same loopback address, but the certificate does not name "other.test".
    auto wrong_name = zelto_test::run(get(client("other.test", true), url("other.test")));
    // The CA is trusted here as well, so the name is the only difference from the request that
    // succeeded.
    EXPECT_FALSE(wrong_name.ok);
}

// Name and address match the certificate, which leaves the missing CA as the only reason to
// refuse.
TEST_F(Tls, RefusesAnUntrustedCertificate) {
    auto r = zelto_test::run(get(client("store.test", false), url("store.test")));
    EXPECT_FALSE(r.ok);
}

TEST_F(Tls, InsecureSwitchAcceptsAndWarns) {
    auto cap = std::make_shared<orvek_base::log::CaptureSubscriber>();
    // Must be in place before the client is built, because the warning is expected by then, ahead
    // of any request.
    orvek_base::log::ScopedSubscriber scope(cap);
    auto c = client("other.test", false, true);
    EXPECT_EQ(cap->find("TLS certificate verification is disabled", "zelto::http").size(), 1u);
    // Neither the CA nor the name would pass here, so success shows that the switch turns off both
    // checks.
    auto r = zelto_test::run(get(c, url("other.test")));
    EXPECT_TRUE(r.ok) << r.text;
}

}  // namespace tls_test
