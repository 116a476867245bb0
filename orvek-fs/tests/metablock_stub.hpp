/*
 * Supplies a fixed answer for each operation, without keeping state or looking at the arguments.
 * Operations that return a `Task` finish with the same error, built by `refuse`. The few whose
 * return type has no room for an error give a neutral answer instead: nothing done, `false` or an
 * empty optional. No operation calls another, so overriding one in a derived class leaves the
 * behaviour of the rest as it is.
 */
#pragma once
// A Metablock whose operations all refuse, for tests that need only a few of them: derive,
// override those, and count what the code under test asked for.

#include "orvek_fs/metablock.hpp"

namespace orvek_fs_test {

using namespace orvek_fs::metablock;

// A pure virtual operation added to `Metablock` needs an override here as well, or the classes
// derived from this one become abstract and no longer compile where they are created.
class StubMetablock : public Metablock {
protected:
    // `T` is the success type and cannot be deduced, so callers spell it out; `void` works too,
    // since no value is built. Being protected, it is also there for derived classes that want to
    // refuse in some cases only.
    template <typename T>
    static Result<T> refuse() {
        // The error names inode 0 whichever inode was asked for, so a test cannot tell from it
        // which call failed.
        return std::unexpected(InodeError::inode_does_not_exist(0));
    }

public:
    Task<Lookup> lookup(std::uint64_t, std::string) override { co_return refuse<Lookup>(); }
    Task<Lookup> getattr(std::uint64_t, bool) override { co_return refuse<Lookup>(); }
    Task<Lookup> setattr(std::uint64_t, std::optional<UtcDateTime>, std::optional<UtcDateTime>,
                         std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                         std::optional<std::uint32_t>) override {
        co_return refuse<Lookup>();
    }
    Task<Lookup> create_owned(std::uint64_t, std::string, InodeKind, std::uint32_t, std::optional<Owner>) override {
        co_return refuse<Lookup>();
    }
    // The return type carries no error, so this completes as if it had worked. A test that cares
    // about forgotten inodes has to override it.
    boost::asio::awaitable<void> forget(std::uint64_t, std::uint64_t) override { co_return; }
    // The refusal is an error, not a success holding an empty optional. The same goes for the
    // other tasks with an optional result, so code under test does not reach its "nothing there"
    // branch through them.
    Task<std::optional<NewHandle>> open_handle(std::uint64_t, std::uint64_t, orvek_fs::fs::OpenFlags,
                                               std::stop_token) override {
        co_return refuse<std::optional<NewHandle>>();
    }
    Task<std::uint64_t> extend_file_size(std::uint64_t, std::uint64_t) override { co_return refuse<std::uint64_t>(); }
    Task<Lookup> set_file_size(std::uint64_t, std::uint64_t) override { co_return refuse<Lookup>(); }
    // The pointer is left alone: whatever the caller stored behind it is still there after the
    // refusal.
    Task<Lookup> truncate_to(std::uint64_t, std::uint64_t, std::optional<std::string>*) override {
        co_return refuse<Lookup>();
    }
    Task<Lookup> finish_writing(std::uint64_t, std::uint64_t, std::optional<ETag>) override { co_return refuse<Lookup>(); }
    Task<Lookup> finish_writing_unchanged(std::uint64_t, std::uint64_t) override { co_return refuse<Lookup>(); }
    Task<void> flush_reader(std::uint64_t, std::uint64_t) override { co_return refuse<void>(); }
    // The hook is neither run nor handed back in the result. A test that expects its upload to go
    // on must override this.
    Task<std::optional<PendingUploadHook>> flush_writer(std::uint64_t, std::uint64_t, PendingUploadHook) override {
        co_return refuse<std::optional<PendingUploadHook>>();
    }
    Task<void> release_writer(std::uint64_t, std::uint64_t) override { co_return refuse<void>(); }
    Task<void> abort_writer(std::uint64_t, std::uint64_t, bool) override { co_return refuse<void>(); }
    Task<void> attach_writer_staged_key(std::uint64_t, std::uint64_t, SharedKeyCell) override { co_return refuse<void>(); }
    // A plain function, not a coroutine: it answers at once, and the empty optional is a normal
    // answer, not a failure.
    std::optional<std::uint64_t> active_writer(std::uint64_t) override { return std::nullopt; }
    std::optional<std::string> cached_etag(std::uint64_t) override { return std::nullopt; }
    Task<void> attach_writer_staging_path(std::uint64_t, std::uint64_t, std::filesystem::path) override {
        co_return refuse<void>();
    }
    // An error, not `false`: the caller has to check the result before it reads the flag.
    Task<bool> try_reactivate_handle(std::uint64_t, std::uint64_t, ReadWriteMode) override { co_return refuse<bool>(); }
    Task<std::optional<Lookup>> upgrade_reader_to_writer(std::uint64_t, std::uint64_t, std::stop_token) override {
        co_return refuse<std::optional<Lookup>>();
    }
    Task<std::optional<Lookup>> promote_pending_writer(std::uint64_t, std::uint64_t, bool, std::stop_token) override {
        co_return refuse<std::optional<Lookup>>();
    }
    Task<void> finish_reading(std::uint64_t, std::uint64_t) override { co_return refuse<void>(); }
    Task<bool> is_unopened_and_linked(std::uint64_t) override { co_return refuse<bool>(); }
    Task<std::uint64_t> new_readdir_handle(std::uint64_t) override { co_return refuse<std::uint64_t>(); }
    // The callback is not called, so a caller gets the error without a single entry.
    Task<void> readdir(std::uint64_t, std::uint64_t, std::int64_t, bool, DirReplyCallback) override {
        co_return refuse<void>();
    }
    Task<void> releasedir(std::uint64_t) override { co_return refuse<void>(); }
    Task<Removal> rename(std::uint64_t, std::string, std::uint64_t, std::string, bool, bool) override {
        co_return refuse<Removal>();
    }
    Task<void> rmdir(std::uint64_t, std::string) override { co_return refuse<void>(); }
    Task<Removal> unlink(std::uint64_t, std::string, bool) override { co_return refuse<Removal>(); }
    // Stays `false` even after `mark_orphaned` for the same inode, which records nothing. Tests of
    // the orphan path need to override both.
    boost::asio::awaitable<bool> is_orphaned(std::uint64_t) override { co_return false; }
    boost::asio::awaitable<void> mark_orphaned(std::uint64_t) override { co_return; }
    Task<std::optional<OrphanObject>> move_object_aside(std::uint64_t) override {
        co_return refuse<std::optional<OrphanObject>>();
    }
    Task<void> delete_orphan(std::string) override { co_return refuse<void>(); }
    // Fails instead of reporting 0 objects swept, so a caller's error path runs, not its "nothing
    // to do" path.
    Task<std::uint64_t> sweep_orphans(Duration) override { co_return refuse<std::uint64_t>(); }
    // The refusal differs from an attribute that is not set, which a derived class can express
    // with an empty optional inside a successful result.
    Task<std::optional<XattrValue>> getxattr(std::uint64_t, std::string) override {
        co_return refuse<std::optional<XattrValue>>();
    }
    Task<void> setxattr(std::uint64_t, std::string, XattrValue, std::int32_t) override { co_return refuse<void>(); }
    Task<std::vector<std::string>> listxattr(std::uint64_t) override { co_return refuse<std::vector<std::string>>(); }
    Task<std::vector<AnnotationEntry>> list_annotations(std::string) override {
        co_return refuse<std::vector<AnnotationEntry>>();
    }
    Task<std::optional<Bytes>> get_annotation(std::string, std::string) override {
        co_return refuse<std::optional<Bytes>>();
    }
    Task<void> put_annotation(std::string, std::string, Bytes) override { co_return refuse<void>(); }
    Task<void> delete_annotation(std::string, std::string) override { co_return refuse<void>(); }
    Task<void> removexattr(std::uint64_t, std::string) override { co_return refuse<void>(); }
    Task<Lookup> symlink(std::uint64_t, std::string, std::string) override { co_return refuse<Lookup>(); }
    Task<Lookup> mknod_special(std::uint64_t, std::string, InodeKind, std::uint32_t, std::optional<Owner>) override {
        co_return refuse<Lookup>();
    }
    Task<std::string> readlink(std::uint64_t) override { co_return refuse<std::string>(); }
    // No pair of numbers is offered, so the caller has to take its path for an absent capacity.
    boost::asio::awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> bucket_capacity() override {
        co_return std::nullopt;
    }
};

}  // namespace orvek_fs_test
