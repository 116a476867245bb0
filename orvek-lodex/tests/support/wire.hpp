/*
 * Builds request messages byte by byte and records reply messages in memory. A Wire starts with a
 * kernel request header, and chained calls append records, names or raw bytes behind it while the
 * header's length field follows the total. The finished bytes go to the code under test as a span.
 * Replies come back through a CaptureSender, which joins the slices of a send into one stored
 * message that a test can read as a header and a typed payload.
 */
#pragma once
// Building kernel requests by hand and capturing what goes back, for tests that drive the
// protocol without a mount.

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lodex/ll/fuse_abi.hpp"
#include "lodex/reply.hpp"

namespace lodex_test {

namespace abi = lodex::ll::fuse_abi;

// One request in an 8-byte aligned buffer; the header's len is kept up to date.
class Wire {
public:
    explicit Wire(std::uint32_t opcode, std::uint64_t unique = 1, std::uint64_t nodeid = 1, std::uint32_t uid = 0) {
        abi::fuse_in_header h{};
        h.opcode = opcode;
        h.unique = unique;
        h.nodeid = nodeid;
        h.uid = uid;
        h.gid = uid;
        h.pid = 4242;
        append(&h, sizeof h);
    }
    template <typename T>
    Wire& rec(const T& r) {
        return append(&r, sizeof r);
    }
    // A name and its NUL.
    Wire& name(std::string_view s) {
        append(s.data(), s.size());
        return append("", 1);
    }
    Wire& raw(std::string_view s) { return append(s.data(), s.size()); }
    // Pins the header's length to n, whatever the buffer really holds; later appends still add
    // bytes but leave this value alone. This gives requests whose claimed and actual sizes differ.
    Wire& len(std::uint32_t n) {
        header().len = n;
        fixed_len_ = true;
        return *this;
    }
    abi::fuse_in_header& header() { return *reinterpret_cast<abi::fuse_in_header*>(buf_.data()); }
    const abi::fuse_in_header& header() const { return *reinterpret_cast<const abi::fuse_in_header*>(buf_.data()); }
    // The span points into buf_, so a later append that grows the buffer leaves it dangling.
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(buf_.data()), size_};
    }
    std::span<const std::uint8_t> first(std::size_t n) const { return bytes().first(n); }

private:
    Wire& append(const void* p, std::size_t n) {
        // Rounds up to whole 8-byte words: 40 bytes held plus 3 new ones need (40 + 3 + 7) / 8 = 6
        // words.
        std::size_t words = (size_ + n + 7) / 8;
        if (buf_.size() < words) buf_.resize(words);
        std::memcpy(reinterpret_cast<char*>(buf_.data()) + size_, p, n);
        size_ += n;
        if (!fixed_len_) header().len = static_cast<std::uint32_t>(size_);
        return *this;
    }
    // Five words are the 40 bytes of the request header, so header() has storage to refer to from
    // the start.
    std::vector<std::uint64_t> buf_ = std::vector<std::uint64_t>(5);
    std::size_t size_ = 0;
    bool fixed_len_ = false;
};

// A reply sender that keeps every message it is given.
class CaptureSender final : public lodex::reply::ReplySender {
public:
    struct Message {
        std::vector<std::uint8_t> bytes;
        std::size_t slices;
        const abi::fuse_out_header& header() const {
            return *reinterpret_cast<const abi::fuse_out_header*>(bytes.data());
        }
        std::span<const std::uint8_t> payload() const { return std::span(bytes).subspan(sizeof(abi::fuse_out_header)); }
        template <typename T>
        T as() const {
            T t{};
            // Copies no more than the payload has, so a short reply leaves the rest of t zeroed. T
            // must be trivially copyable.
            std::memcpy(&t, payload().data(), std::min(sizeof t, payload().size()));
            return t;
        }
    };

    int send(std::span<const iovec> slices) override {
        Message m{{}, slices.size()};
        for (const auto& s : slices) {
            auto* p = static_cast<const std::uint8_t*>(s.iov_base);
            m.bytes.insert(m.bytes.end(), p, p + s.iov_len);
        }
        // The message is assembled before the lock is taken, so concurrent senders contend just
        // for the push.
        std::lock_guard lk(mu_);
        messages_.push_back(std::move(m));
        return fail_with_;
    }
    std::expected<std::shared_ptr<lodex::passthrough::BackingId>, lodex::IoError> open_backing(int) override {
        return std::unexpected(lodex::IoError::os(EPERM));
    }

    std::vector<Message> messages() const {
        std::lock_guard lk(mu_);
        return messages_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        messages_.clear();
    }
    // Every later send reports this errno (the message is still recorded).
    void fail_with(int err) { fail_with_ = err; }

private:
    mutable std::mutex mu_;
    std::vector<Message> messages_;
    int fail_with_ = 0;
};

}  // namespace lodex_test
