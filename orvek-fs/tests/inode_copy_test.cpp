// The inode's local copy beside passthrough readers: each transition refuses what would let one
// party overwrite the copy, or its version, while another holds it.

#include <fcntl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/inode_copy.hpp"

namespace inode_copy_test {
namespace {

using orvek_fs::ObjectId;
using orvek_fs::fs::CopyState;
using orvek_fs::fs::InodeCopy;
using Backing = InodeCopy::Backing;

ObjectId version(const std::string& tag) {
    return ObjectId("k", orvek_client::object_client::ETag::from_str("\"" + tag + "\""));
}

Backing open_backing() {
    auto file = orvek_base::File::open("/dev/null", O_RDONLY);
    EXPECT_TRUE(file.has_value());
    return std::make_shared<const orvek_base::File>(std::move(*file));
}

// A copy of version v1 that one passthrough open shares.
struct Shared {
    InodeCopy copy;
    Backing backing = open_backing();
    Backing other = open_backing();
    Shared() {
        EXPECT_TRUE(copy.adopt(backing, version("v1")));
        copy.opened(true);
    }
};

TEST(InodeCopy, TransitionsRefuseWhatAnotherHolds) {
    struct Case {
        std::string name;
        // Brings the copy to the state the case starts from.
        std::function<void(Shared&)> before;
        // The transition that must be refused (false).
        std::function<bool(Shared&)> refused;
        // What must still hold afterwards.
        std::function<bool(const Shared&)> kept;
    };
    std::optional<ObjectId> held;
    const auto take = [&](Shared& s, std::uint64_t fh) { return s.copy.take(s.backing.get(), fh, held); };
    const std::vector<Case> cases{
        {"a second writer takes a written copy", [&](Shared& s) { ASSERT_EQ(take(s, 1), InodeCopy::Take::taken); },
         [&](Shared& s) { return take(s, 2) == InodeCopy::Take::taken; },
         [](const Shared& s) { return s.copy.writer() == 1u; }},
        {"a writer takes a copy being brought to a version",
         [](Shared& s) { ASSERT_TRUE(s.copy.start_rewrite(s.backing.get())); },
         [&](Shared& s) { return take(s, 1) != InodeCopy::Take::rewriting; },
         [](const Shared& s) { return !s.copy.writer() && s.copy.rewriting(); }},
        {"a bring starts on a written copy", [&](Shared& s) { ASSERT_EQ(take(s, 1), InodeCopy::Take::taken); },
         [](Shared& s) { return s.copy.start_rewrite(s.backing.get()); },
         [](const Shared& s) { return s.copy.writer() == 1u && !s.copy.rewriting(); }},
        {"an upload's end records its version over another writer's copy",
         [&](Shared& s) { ASSERT_EQ(take(s, 2), InodeCopy::Take::taken); },
         [](Shared& s) { return s.copy.writer_done(s.backing.get(), 1, version("v2")); },
         [](const Shared& s) { return s.copy.writer() == 2u && !s.copy.version(); }},
        {"an upload's end records its version over a bring",
         [](Shared& s) { ASSERT_TRUE(s.copy.start_rewrite(s.backing.get())); },
         [](Shared& s) { return s.copy.writer_done(s.backing.get(), 1, version("v2")); },
         [](const Shared& s) { return !s.copy.version(); }},
        {"a look's stored version is recorded over a bring",
         [](Shared& s) { ASSERT_TRUE(s.copy.start_rewrite(s.backing.get())); },
         [](Shared& s) { return s.copy.stored(s.backing.get(), version("v2")); },
         [](const Shared& s) { return !s.copy.version(); }},
        {"a rewrite's version is recorded over a writer's bytes",
         [&](Shared& s) { ASSERT_EQ(take(s, 1), InodeCopy::Take::taken); },
         [](Shared& s) { return s.copy.rewritten(s.backing.get(), version("v2")); },
         [](const Shared& s) { return !s.copy.version(); }},
        {"a probe replaces the copy the passthrough opens share", [](Shared&) {},
         [](Shared& s) { return s.copy.adopt(s.other, version("v2")); },
         [](const Shared& s) { return s.copy.backing() == s.backing && s.copy.version() == version("v1"); }},
        {"a writer takes a file that is no longer the copy", [](Shared&) {},
         [&](Shared& s) { return s.copy.take(s.other.get(), 1, held) == InodeCopy::Take::taken; },
         [](const Shared& s) { return !s.copy.writer() && s.copy.version() == version("v1"); }},
        {"an upload reads the copy as it is while a watch starts",
         [](Shared& s) { ASSERT_TRUE(s.copy.start_watch(s.backing.get())); },
         [](Shared& s) { return s.copy.start_upload_read(s.backing.get()) == InodeCopy::Read::counted; },
         [](const Shared& s) { return s.copy.watch_start(s.backing.get()).busy == 0; }},
        {"an old copy's upload ends on the readers of the new one",
         [](Shared& s) {
             ASSERT_EQ(s.copy.start_upload_read(s.backing.get()), InodeCopy::Read::counted);
             ASSERT_TRUE(s.copy.closed(true, 9) == false);
             ASSERT_TRUE(s.copy.adopt(s.other, version("v2")));
             s.copy.opened(true);
             ASSERT_EQ(s.copy.start_upload_read(s.other.get()), InodeCopy::Read::counted);
         },
         [](Shared& s) {
             s.copy.finish_upload_read(s.backing.get());
             return s.copy.watch_start(s.other.get()).busy == 0;
         },
         [](const Shared& s) { return s.copy.watch_start(s.other.get()).busy == 1; }},
        {"a registration outlives the passthrough opens",
         [](Shared& s) { ASSERT_TRUE(s.copy.closed(true, 9) == false); },
         [](Shared& s) { return s.copy.registered(std::make_shared<lodex::passthrough::BackingId>(std::weak_ptr<lodex::OwnedFd>(), 1)); },
         [](const Shared& s) { return !s.copy.registration() && s.copy.view().state == CopyState::none; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shared s;
        c.before(s);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(c.refused(s));
        EXPECT_TRUE(c.kept(s));
    }
}

}  // namespace
}  // namespace inode_copy_test
