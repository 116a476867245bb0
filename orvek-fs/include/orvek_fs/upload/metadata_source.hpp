#pragma once
// A source of extra user metadata stored with every upload (the agent session of a mount).

#include <map>
#include <memory>
#include <string>

namespace orvek_fs::upload {

class UploadMetadataSource {
public:
    virtual ~UploadMetadataSource() = default;
    // Text form for logs.
    virtual std::string debug_string() const = 0;
    // User metadata to add to an upload; empty adds nothing.
    virtual std::map<std::string, std::string> metadata() const = 0;
};

using SharedUploadMetadataSource = std::shared_ptr<UploadMetadataSource>;

}  // namespace orvek_fs::upload
