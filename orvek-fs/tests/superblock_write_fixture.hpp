#pragma once
// Writers for superblock tests: a close-time upload that lands in the fake store at the key
// its key cell names (as the real uploader does), optionally held until the test lets it go.

#include <memory>
#include <string>

#include "blocking.hpp"
#include "fs/handles.hpp"
#include "logging_support.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"
#include "orvek_fs/upload/staged.hpp"
#include "superblock_fixture.hpp"

namespace orvek_fs_test {

using orvek_fs::metablock::KeyCell;
using orvek_fs::metablock::PendingUploadHook;
using orvek_fs::metablock::SharedKeyCell;

// A staged file whose close-time upload lands in the fake store at the key its key cell names.
struct FakeUpload {
    std::shared_ptr<FakeObjectClient> client;
    // The request's key cell (what the inode layer is given for the writer).
    SharedKeyCell key;
    // Holds the upload's request until opened, when asked for.
    std::shared_ptr<orvek_testing::FakeGate> gate;
    std::size_t puts_before = 0;

    bool started() const { return client->count(Op::PutObjectFromFile) > puts_before; }
    void release() const { gate->open(); }
};

class WriteTest : public SuperblockTest {
protected:
    TempDir staging;
    orvek_fs::BlockingPool io_pool{2};

    // A close-time upload of `body` by handle `fh` of `inode`, held at the store when `gated`.
    std::pair<PendingUploadHook, std::shared_ptr<FakeUpload>> hook_for(const Inode& inode, std::uint64_t fh,
                                                                        std::string body, bool gated = false) {
        auto u = std::make_shared<FakeUpload>();
        u->client = client;
        orvek_fs::upload::StagingContext ctx{client, std::nullopt, std::nullopt, nullptr,
                                             {io_pool.executor(), io_pool.keepalive()}};
        auto request = run(orvek_fs::upload::StagedUploadRequest::new_empty(
                               ctx, client->default_bucket(), inner().full_key_for_inode(inode), staging.path()))
                           .value();
        EXPECT_TRUE(run(request->write(0, orvek_base::as_bytes(body))));
        u->key = request->shared_key();
        if (gated) u->gate = client->pause(Op::PutObjectFromFile);
        u->puts_before = client->count(Op::PutObjectFromFile);
        using namespace orvek_fs::fs::handles;
        FileHandleState state{FileHandleState::Write{UploadState{UploadState::Staged{std::move(request)}}}};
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
        st.unlock();  // counting takes the parent's lock
        inner().remember(*inode);
        return *inode;
    }
    // Opens `ino` with the open(2) flags (never interrupted).
    orvek_fs::metablock::Result<orvek_fs::metablock::NewHandle> open(std::uint64_t ino, std::uint64_t fh,
                                                                      std::int32_t flags) {
        auto opened = run(sb->open_handle(ino, fh, orvek_fs::fs::OpenFlags{flags}, {}));
        if (!opened) return std::unexpected(std::move(opened.error()));
        return std::move(opened->value());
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
