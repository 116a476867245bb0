#pragma once
// The parts of a local file's multipart upload: how the file is cut, and the loop that uploads
// them a bounded number at a time. The endpoint client and the endpoint pool both upload
// files this way; only how one part is sent differs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_client/zelto_client/zelto_client.hpp"

namespace orvek_client::zelto_client {

// Parts of the write part size, larger when the file would need more than 10,000 of them.
struct FileParts {
    std::uint64_t part_size = 0;
    std::uint64_t count = 0;
};
FileParts file_parts(std::uint64_t size, std::uint64_t write_part_size);

// Starts the upload of part `number`: `len` bytes of the file from `offset`.
using StartPart =
    std::function<oc::Task<PartInfo, oc::PutObjectError>(std::uint16_t number, std::uint64_t offset, std::size_t len)>;

// Uploads every part of a file of `size` bytes cut as `parts`, each as a task of its own on the
// caller's executor, at most 16 at a time. The parts in order of number, or the first failure,
// upon which the parts still out are cancelled. The caller aborts the upload then.
boost::asio::awaitable<oc::Result<std::vector<PartInfo>, oc::PutObjectError>> upload_file_parts(FileParts parts,
                                                                                               std::uint64_t size,
                                                                                               StartPart start);

}  // namespace orvek_client::zelto_client
