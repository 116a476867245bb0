#pragma once
// Test helpers of the command line: environment variables set for one scope, a temporary
// directory, and argument lists.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io_util.hpp"

namespace orvek::testing {

// Sets (or, with nullopt, unsets) one variable and restores it when the scope ends.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("orvek-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        (void)io_util::write_file(p, content);
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> argv(std::initializer_list<std::string> args) {
    std::vector<std::string> v{"orvek"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

inline std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> v{"orvek"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

}  // namespace orvek::testing
