#pragma once
// Credentials from the standard environment variables.

#include "zelto/s3/creds.hpp"

namespace zelto::s3::creds {

class EnvProvider final : public Provider {
public:
    std::string debug_string() const override { return "EnvProvider"; }
    // AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY),
    // AWS_SESSION_TOKEN; read on every call, empty values count as absent.
    Credentials fetch() const override;
    std::string source_name() const override { return "environment"; }
    std::string empty_reason() const override {
        return "AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) and AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) are not both set";
    }
};

}  // namespace zelto::s3::creds
