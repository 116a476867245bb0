#pragma once
// A throw-away certificate authority and a server certificate for one DNS name, made with the
// openssl command when a test starts (setup.sh installs it), in a temporary directory that
// goes with the object.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvek_testing {

struct TestPki {
    std::filesystem::path dir;

    explicit TestPki(const std::string& server_name) {
        static int n = 0;
        dir = std::filesystem::temp_directory_path() / ("orvek-pki-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        const std::string script =
            "set -e; cd '" + dir.string() + "';"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=orvek-test-ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1;"
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=" + server_name +
            " >/dev/null 2>&1;"
            "printf 'subjectAltName=DNS:" + server_name + "\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    ~TestPki() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    std::string ca() const { return (dir / "ca.pem").string(); }
    std::string cert() const { return (dir / "server.pem").string(); }
    std::string key() const { return (dir / "server.key").string(); }
};

}  // namespace orvek_testing
