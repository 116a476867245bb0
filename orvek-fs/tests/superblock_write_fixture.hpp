#pragma once
// Writers for superblock tests: a close-time upload that lands in the fake store at the key
// its key cell names (as the real uploader does), optionally held until the test lets it go.

#include <memory>
#include <string>

#include "orvek_base/async/oneshot.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"
#include "upload/staged.hpp"
#include "superblock_fixture.hpp"

namespace orvek_fs_test {

using orvek_fs::metablock::KeyCell;
using orvek_fs::metablock::PendingUploadHook;
using orvek_fs::metablock::SharedKeyCell;

struct FakeUpload {
    std::shared_ptr<FakeObjectClient> client;
    SharedKeyCell key;
    std::string body;
    bool gated = false;
    bool started = false;
    orvek_base::async::Notify gate;
};

class FakeStagedRequest final : public orvek_fs::upload::StagedUploadRequest {
public:
    explicit FakeStagedRequest(std::shared_ptr<FakeUpload> u) : u_(std::move(u)) {}
    asio::awaitable<std::expected<std::optional<orvek_fs::upload::StagedUploadOutcome>, orvek_base::ErrorPtr>>
    complete() override {
        auto u = u_;
        u->started = true;
        if (u->gated) co_await u->gate.notified();
        auto put = co_await u->client->put_object_single(u->client->default_bucket(), u->key->get(), {},
                                                         orvek_base::Bytes::copy_from(std::string_view(u->body)));
        if (!put) co_return std::unexpected(orvek_base::share_error(put.error()));
        orvek_fs::upload::StagedUploadOutcome out;
        out.result = *put;
        out.size = u->body.size();
        co_return out;
    }

private:
    std::shared_ptr<FakeUpload> u_;
};

class WriteTest : public SuperblockTest {
protected:
    // A close-time upload of `body` by handle `fh` of `inode`, to the key the cell holds.
    std::pair<PendingUploadHook, std::shared_ptr<FakeUpload>> hook_for(const Inode& inode, std::uint64_t fh,
                                                                        std::string body, SharedKeyCell key = nullptr,
                                                                        bool gated = false) {
        auto u = std::make_shared<FakeUpload>();
        u->client = client;
        u->key = key ? key : std::make_shared<KeyCell>(inner().full_key_for_inode(inode));
        u->body = std::move(body);
        u->gated = gated;
        using namespace orvek_fs::fs::handles;
        FileHandleState state{
            FileHandleState::Write{UploadState{UploadState::Staged{std::make_unique<FakeStagedRequest>(u)}}}};
        auto handle = std::make_shared<FileHandle>(inode.ino(),
                                                   orvek_fs::metablock::S3Location(inner().s3_path, inode.valid_key()),
                                                   std::move(state));
        return {PendingUploadHook(sb, handle, fh), u};
    }
    // A directory that exists only in memory (no marker), not yet uploaded.
    Inode add_local_dir(std::uint64_t dir, std::string name) {
        auto parent = inner().get(dir).value();
        auto st = parent.get_mut_inode_state().value();
        InodeState state(orvek_fs::metablock::InodeStat::for_directory({}, kDirTtl),
                         orvek_fs::metablock::InodeKind::Directory, WriteStatus::LocalUnopened);
        auto inode = inner().create_inode_locked(parent, *st, *orvek_fs::metablock::ValidName::parse_str(name),
                                                 orvek_fs::metablock::InodeKind::Directory, std::move(state), true);
        EXPECT_TRUE(inode.has_value());
        inner().remember(*inode);
        return *inode;
    }
    // Opens `ino` with the open(2) flags.
    orvek_fs::metablock::Result<orvek_fs::metablock::NewHandle> open(std::uint64_t ino, std::uint64_t fh,
                                                                      std::int32_t flags) {
        return run(sb->open_handle(ino, fh, orvek_fs::fs::OpenFlags{flags}));
    }
    WriteStatus status(std::uint64_t ino) { return (*inner().get(ino).value().get_inode_state())->write_status; }
    InodeStat stat_of(std::uint64_t ino) { return (*inner().get(ino).value().get_inode_state())->stat; }
    // Spawns `task` on the test loop without running it to the end.
    template <typename T>
    std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            *out = std::move(v);
        });
        return out;
    }
    void poll() {
        io.restart();
        io.poll();
    }
};

inline constexpr std::int32_t kRdOnly = 0;
inline constexpr std::int32_t kWrOnly = 1;
inline constexpr std::int32_t kRdWr = 2;
inline constexpr std::int32_t kTrunc = 0x200;
inline constexpr std::int32_t kAppend = 0x400;

}  // namespace orvek_fs_test
