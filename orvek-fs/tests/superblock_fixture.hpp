/*
 * Lets tests call the superblock's coroutines as plain functions: each helper builds a task from
 * the current superblock, runs it on the fixture's own event loop and hands back the result. The
 * superblock talks to one in-memory client, so a test can change the store behind its back and
 * then look again. Time comes from a manual clock, so lifetimes expire when a test advances it.
 * Helpers that must succeed record a test failure and return a fallback value instead of stopping
 * the test.
 */
#pragma once
// A superblock over the in-memory object client, with the clock, the metrics recorder and
// the log sink replaced for the test's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/superblock/readdir.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"

namespace orvek_fs_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace orvek_fs::superblock;
using orvek_fs::fs::CacheConfig;
using orvek_fs::metablock::AddDirEntryResult;
using orvek_fs::metablock::InodeInformation;
using orvek_fs::metablock::Lookup;
using orvek_testing::FakeObjectClient;
using Op = orvek_testing::FakeOperation;
using Kind = orvek_fs::metablock::InodeError::Kind;

// The two lifetimes differ so that one can run out alone: advancing the clock by 11 s passes the
// file lifetime but not the directory one.
inline constexpr auto kFileTtl = 10s;
inline constexpr auto kDirTtl = 20s;

// Lookups may be served from cache, absent names are remembered, no listing cache.
inline CacheConfig cached_config() {
    CacheConfig c;
    c.serve_lookup_from_cache = true;
    c.file_ttl = kFileTtl;
    c.dir_ttl = kDirTtl;
    c.use_negative_cache = true;
    // Shorter than both lifetimes above, so a remembered absence can expire while file and
    // directory attributes still hold.
    c.negative_cache_ttl = 5s;
    c.negative_cache_size = 100;
    return c;
}

// Every lookup and every listing asks the store.
inline CacheConfig uncached_config() {
    // Only the lifetimes are set; the cache switches keep the defaults of CacheConfig.
    CacheConfig c;
    c.file_ttl = kFileTtl;
    c.dir_ttl = kDirTtl;
    return c;
}

// One entry a readdir call handed to its callback.
struct Listed {
    std::string name;
    // Position to pass to the next readdir call to continue after this entry.
    std::int64_t offset;
    std::uint64_t ino;
    orvek_fs::metablock::InodeKind kind;
};

class SuperblockTest : public ::testing::Test {
protected:
    // Declaration order matters from here on: each scoped guard needs the object declared before
    // it, and members are destroyed in reverse, so the fixture drops its superblock before the
    // loop, the client and the guards.
    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock{clock};
    std::shared_ptr<orvek_base::metrics::InMemoryRecorder> metrics =
        std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped_metrics{metrics};
    std::shared_ptr<orvek_base::log::CaptureSubscriber> logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped_logs{logs};
    std::shared_ptr<FakeObjectClient> client = FakeObjectClient::make();
    // The fixture starts no thread for this loop; tasks on it advance only while a helper or a
    // test runs it.
    asio::io_context io;
    std::shared_ptr<Superblock> sb;

    void SetUp() override { sb = make(cached_config()); }

    // Every superblock made here shares the fixture's client, so a second one sees the same stored
    // objects. A test that needs other settings assigns the result to `sb`, which the helpers read
    // at each call.
    std::shared_ptr<Superblock> make(CacheConfig cache, std::string uri = "s3://test-bucket",
                                     std::shared_ptr<const SizeOverlay> overlay = nullptr) {
        auto path = orvek_fs::s3::S3Path::parse_s3_uri(uri);
        EXPECT_TRUE(path.has_value());
        return std::make_shared<Superblock>(client, std::move(*path), SuperblockConfig{cache, std::move(overlay)});
    }
    SuperblockInner& inner() { return *sb->inner(); }

    // Runs a task on the test's own loop, with every task it spawns, to the end.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return orvek_testing::run(io, std::move(task));
    }

    orvek_fs::metablock::Result<Lookup> lookup(std::uint64_t parent, std::string name) {
        return run(sb->lookup(parent, std::move(name)));
    }
    // The inode number of a name that must exist.
    std::uint64_t ino_of(std::uint64_t parent, std::string name) {
        // The name is copied, not moved, because the failure message still prints it.
        auto l = lookup(parent, name);
        EXPECT_TRUE(l.has_value()) << name << ": " << (l ? "" : l.error().to_string());
        // gtest's ASSERT macros need a void function, so a failed lookup is recorded and the test
        // goes on with 0.
        return l ? l->ino() : 0;
    }
    orvek_fs::metablock::Result<Lookup> getattr(std::uint64_t ino, bool force = false) {
        return run(sb->getattr(ino, force));
    }
    std::uint64_t opendir(std::uint64_t ino) {
        auto fh = run(sb->new_readdir_handle(ino));
        EXPECT_TRUE(fh.has_value());
        return fh.value_or(0);
    }
    // One readdir call whose reply takes at most `room` entries.
    orvek_fs::metablock::Result<std::vector<Listed>> readdir(std::uint64_t dir, std::uint64_t fh, std::int64_t offset,
                                                             std::size_t room = 1'000'000, bool plus = false) {
        // Shared with the callback, which is moved into the task, so the list lives as long as
        // either side holds it.
        auto out = std::make_shared<std::vector<Listed>>();
        orvek_fs::metablock::DirReplyCallback add = [out, room](const InodeInformation& info, std::string_view name,
                                                                std::int64_t off, std::uint64_t) {
            // Checked before storing, so the refused entry is not in the result and has to come
            // with a later call. With room 2 in a directory holding "a" and "f", the first reply
            // is "." and "..", and a call from offset 2 gives the two files.
            if (out->size() >= room) return AddDirEntryResult::ReplyBufferFull;
            out->push_back(Listed{std::string(name), off, info.ino, info.kind});
            return AddDirEntryResult::EntryAdded;
        };
        auto r = run(sb->readdir(dir, fh, offset, plus, std::move(add)));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*out);
    }
    // A whole listing read in replies of `room` entries.
    std::vector<Listed> list_all(std::uint64_t dir, std::size_t room = 1'000'000) {
        // One handle serves the entire listing; `room` must be at least 1, since an empty reply
        // counts as the end.
        const auto fh = opendir(dir);
        std::vector<Listed> all;
        std::int64_t offset = 0;
        for (;;) {
            auto part = readdir(dir, fh, offset, room);
            EXPECT_TRUE(part.has_value()) << (part ? "" : part.error().to_string());
            // A short reply does not end the loop, only an empty or failed one: four entries with
            // room 3 take three calls, giving 3, 1 and 0 entries.
            if (!part || part->empty()) break;
            offset = part->back().offset;
            all.insert(all.end(), part->begin(), part->end());
        }
        // Reached after a failed read too, as the loop breaks instead of returning.
        EXPECT_TRUE(run(sb->releasedir(fh)).has_value());
        return all;
    }
    static std::vector<std::string> names(const std::vector<Listed>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    // Operations and keys of the requests since the last clear.
    std::vector<std::string> request_log() const {
        std::vector<std::string> out;
        for (const auto& r : client->requests())
            out.push_back(std::string(orvek_testing::operation_name(r.op)) + " " + r.key);
        return out;
    }
    std::size_t requests() const { return client->requests().size(); }
    // A new local file (no object yet) in `dir`, as creation makes it.
    Inode add_local_file(std::uint64_t dir, std::string name) {
        auto parent = inner().get(dir).value();
        auto st = parent.get_mut_inode_state().value();
        // Size 0 and no tag, since no object backs the file; the first writer's open moves it from
        // LocalUnopened to LocalOpenForWriting.
        InodeState state(orvek_fs::metablock::InodeStat::for_file(0, {}, std::nullopt, std::nullopt, std::nullopt,
                                                                  kFileTtl),
                         orvek_fs::metablock::InodeKind::File, WriteStatus::LocalUnopened);
        // Expects the parent's state to be locked by the caller, hence the guard `st` taken above.
        auto inode = inner().create_inode_locked(parent, *st, *orvek_fs::metablock::ValidName::parse_str(name),
                                                 orvek_fs::metablock::InodeKind::File, std::move(state), true);
        EXPECT_TRUE(inode.has_value());
        st.unlock();  // counting takes the parent's lock
        // Gives the inode its lookup count, which a test can read and hand back through forget.
        inner().remember(*inode);
        return *inode;
    }
};

}  // namespace orvek_fs_test
