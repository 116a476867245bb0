// The inode's local copy beside passthrough readers: each transition refuses what would let one
// party overwrite the copy, or its version, while another holds it.

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/inode_copy.hpp"
#include "fs/passthrough.hpp"

namespace inode_copy_test {
namespace {

using orvek_fs::ObjectId;
using orvek_fs::fs::CopyState;
using orvek_fs::fs::InodeCopy;
using orvek_fs::fs::BackingBytes;
using orvek_fs::fs::MappedBacking;
using Backing = InodeCopy::Backing;

// Tests two small state machines that guard a local file shared by writers, uploads, rewrites and
// open handles. Tables of cases bring a fresh object to a starting state, try one transition and
// check the outcome. For the forbidden transitions that means both a refusal and a look at the
// state left behind. A further table checks which transitions move the counter that ends waits.
// Files are real but empty, because identity, versions and the order of the calls are what matter,
// not contents.
ObjectId version(const std::string& tag) {
    return ObjectId("k", orvek_client::object_client::ETag::from_str("\"" + tag + "\""));
}

// Every call yields a separate File object, even though they all open /dev/null. The copy is
// addressed by pointer, so two results of this function count as two different files.
Backing open_backing() {
    auto file = orvek_base::File::open("/dev/null", O_RDONLY);
    EXPECT_TRUE(file.has_value());
    return std::make_shared<const orvek_base::File>(std::move(*file));
}

// A copy of version v1 that one passthrough open shares.
struct Shared {
    InodeCopy copy;
    // The file that is the copy from the start. The one below is a second file, used by cases that
    // offer something else in its place.
    Backing backing = open_backing();
    Backing other = open_backing();
    Shared() {
        // The copy is adopted before the open is counted, since adopting another file is refused
        // while passthrough opens share one.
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
    // Passed to every take as its last argument; the cases do not check what it holds.
    std::optional<ObjectId> held;
    // Takes the file that is the copy at that moment on behalf of handle fh. The case about a file
    // that is no longer the copy calls take directly, with the other file.
    const auto take = [&](Shared& s, std::uint64_t fh) { return s.copy.take(s.backing.get(), fh, held); };
    // Each name states the thing that must not happen, and the refused step returns true if it did
    // happen. Where the call gives an enum, the comparison is chosen to fit. Taking a copy under
    // rewrite, for instance, returns false only if the answer is exactly "rewriting", so a refusal
    // for another reason would fail the test too.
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
        {"an unchanged upload's end labels a copy its writer gave back and an open brought since",
         [&](Shared& s) {
             ASSERT_EQ(take(s, 1), InodeCopy::Take::taken);
             // The writer has to go first: a rewrite does not start on a written copy.
             s.copy.give_back(1);
             ASSERT_TRUE(s.copy.start_rewrite(s.backing.get()));
             // The new version is recorded while the rewrite is still running, and only then is
             // the rewrite finished.
             ASSERT_TRUE(s.copy.rewritten(s.backing.get(), version("v2")));
             // Now neither a writer nor a rewrite is active, yet handle 1's late result must still
             // be refused. It would label the copy v1 although its bytes have been brought to v2.
             s.copy.finish_rewrite(s.backing.get());
         },
         [](Shared& s) { return s.copy.writer_done(s.backing.get(), 1, version("v1")); },
         [](const Shared& s) { return !s.copy.writer() && s.copy.version() == version("v2"); }},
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
             // The upload begins on the first file and stays unfinished while the copy is
             // replaced.
             ASSERT_EQ(s.copy.start_upload_read(s.backing.get()), InodeCopy::Read::counted);
             // The last passthrough open closes, which is what allows another file to be adopted
             // even though the upload is still reading the old one.
             ASSERT_TRUE(s.copy.closed(true, 9) == false);
             ASSERT_TRUE(s.copy.adopt(s.other, version("v2")));
             s.copy.opened(true);
             // The new copy now has one reader of its own, the count that must survive.
             ASSERT_EQ(s.copy.start_upload_read(s.other.get()), InodeCopy::Read::counted);
         },
         [](Shared& s) {
             // Finishes the old upload with the old file's pointer. If the count were kept without
             // regard to the file, this would bring the new copy's count from 1 to 0 and let a
             // watch start under a running upload.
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
        // A new object per case, so nothing carries over from one row to the next.
        Shared s;
        c.before(s);
        // A failed ASSERT inside a lambda leaves only that lambda. Without this check the case
        // would go on from a state that was never reached.
        if (HasFatalFailure()) return;
        EXPECT_FALSE(c.refused(s));
        // A refusal alone is not enough, since the call could return false and still have changed
        // something.
        EXPECT_TRUE(c.kept(s));
    }
}

// What wakes a wait on the copy: only the transitions that may end one (an upload reading it, a
// bring, a first write's fetch, the copy going) move the copy's count of ended waits.
TEST(InodeCopy, EveryTransitionThatMayEndAWaitSaysSo) {
    struct Case {
        std::string name;
        std::function<void(Shared&)> before;
        std::function<void(Shared&)> step;
        // Whether the step is expected to move the counter.
        bool ends;
    };
    // The first four steps end something a wait may be for. The others begin something or add an
    // open; a counter that moved there would wake waiters that have nothing new to find.
    const std::vector<Case> cases{
        {"an upload reading the copy ends",
         [](Shared& s) { ASSERT_EQ(s.copy.start_upload_read(s.backing.get()), InodeCopy::Read::counted); },
         [](Shared& s) { s.copy.finish_upload_read(s.backing.get()); }, true},
        {"a bring ends", [](Shared& s) { ASSERT_TRUE(s.copy.start_rewrite(s.backing.get())); },
         [](Shared& s) { s.copy.finish_rewrite(s.backing.get()); }, true},
        {"a first write's fetch ends", [](Shared& s) { s.copy.start_first_write_fetch(); },
         [](Shared& s) { s.copy.finish_first_write_fetch(); }, true},
        {"the last passthrough open closes", [](Shared&) {}, [](Shared& s) { (void)s.copy.closed(true, 9); }, true},
        {"an upload starts reading the copy", [](Shared&) {},
         [](Shared& s) { (void)s.copy.start_upload_read(s.backing.get()); }, false},
        {"a bring starts", [](Shared&) {}, [](Shared& s) { (void)s.copy.start_rewrite(s.backing.get()); }, false},
        {"a watch starts", [](Shared&) {}, [](Shared& s) { (void)s.copy.start_watch(s.backing.get()); }, false},
        {"another open comes", [](Shared&) {}, [](Shared& s) { s.copy.opened(true); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shared s;
        c.before(s);
        if (HasFatalFailure()) return;
        // Read after the setup, because the setup may move the counter as well. Only the change
        // made by the step itself is compared, and by how much does not matter.
        const auto before = s.copy.waits_ended();
        c.step(s);
        EXPECT_EQ(s.copy.waits_ended() != before, c.ends);
    }
}

// One letter stands for a file state, so a check can tell whose record survived: 'a' is the state
// at the start, and the cases use 'u' for an upload, 'l' for a look, 'o' for another party and 's'
// for a second look.
BackingBytes bytes_named(char c) { return BackingBytes{1, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c)}}; }

// A watch of version v1 that one open shares.
struct Watched {
    std::unique_ptr<MappedBacking> watch;
    // Empty until look_starts() fills it, so a case must call that before it dereferences the
    // look.
    std::optional<MappedBacking::Look> look;
    Watched() {
        auto file = orvek_base::File::open("/dev/null", O_RDONLY);
        EXPECT_TRUE(file.has_value());
        struct stat st {};
        // The status is read while the file is still held here, because the file is moved into the
        // watch further down.
        EXPECT_EQ(::fstat(file->fd(), &st), 0);
        auto path = std::make_shared<const orvek_fs::s3::S3Path>(orvek_fs::s3::S3Path::parse_s3_uri("s3://mem/p/").value());
        auto key = orvek_fs::metablock::ValidKey::root()
                       .new_child(orvek_fs::metablock::ValidName::parse_str("f").value(), orvek_fs::metablock::InodeKind::File)
                       .value();
        // A new watch already counts one handle. The cases rely on this: a single leave() brings
        // the count to zero, and a second one is refused.
        watch = std::make_unique<MappedBacking>(std::move(*file), st, version("v1"),
                                                orvek_fs::metablock::S3Location(path, key));
        watch->mark_taken(bytes_named('a'));
    }
    // The open left, and a look of the inode's starts.
    void look_starts() {
        // The handle has to leave first, as the look is meant for a watch that no open shares.
        ASSERT_TRUE(watch->leave());
        // The look stands for the watch's state at this moment. look_stored later uses it to tell
        // whether something else was recorded in between.
        look = watch->unshared();
        ASSERT_TRUE(look.has_value());
    }
};

TEST(MappedBacking, TransitionsRefuseWhatAnotherHolds) {
    struct Case {
        std::string name;
        std::function<void(Watched&)> before;
        // The transition that must be refused (false).
        std::function<bool(Watched&)> refused;
        // Takes the watch as const, so the check cannot change what it examines.
        std::function<bool(const MappedBacking&)> kept;
    };
    // As in the table for the copy, refused returns true if the forbidden step went through. The
    // cases cover two matters: the count of handles, which decides when a watch may end, and looks
    // whose result arrives after something else has happened.
    const std::vector<Case> cases{
        {"an open joins an ended watch",
         [](Watched& w) {
             ASSERT_TRUE(w.watch->leave());
             // Ending works here only because the handle has left; the next case shows that a
             // shared watch refuses it.
             ASSERT_TRUE(w.watch->end());
         },
         [](Watched& w) { return w.watch->join(); }, [](const MappedBacking& m) { return m.handles() == 0 && m.ended(); }},
        {"a watch an open shares ends", [](Watched&) {}, [](Watched& w) { return w.watch->end(); },
         [](const MappedBacking& m) { return m.handles() == 1 && !m.ended(); }},
        {"a release leaves a watch no handle shares", [](Watched& w) { ASSERT_TRUE(w.watch->leave()); },
         [](Watched& w) { return w.watch->leave(); }, [](const MappedBacking& m) { return m.handles() == 0; }},
        {"a failed open leaves a watch no handle shares", [](Watched& w) { ASSERT_TRUE(w.watch->leave_failed()); },
         [](Watched& w) { return w.watch->leave_failed(); },
         [](const MappedBacking& m) { return m.handles() == 0 && m.never_mapped(); }},
        {"a look records over what an upload recorded since",
         [](Watched& w) {
             w.look_starts();
             // The upload records its bytes and v2 after the look began. The look's own 'l' and v3
             // are then out of date and must not replace them.
             w.watch->record_stored(version("v2"), bytes_named('u'));
         },
         [](Watched& w) { return w.watch->look_stored(*w.look, bytes_named('l'), version("v3")); },
         [](const MappedBacking& m) { return m.took(bytes_named('u')) && m.stored() == version("v2"); }},
        {"a look records over what another stored since",
         [](Watched& w) {
             w.look_starts();
             // Only the bytes change here, not the stored version. That is enough to turn the look
             // away, and the version stays v1.
             w.watch->mark_taken(bytes_named('o'));
         },
         [](Watched& w) { return w.watch->look_stored(*w.look, bytes_named('l'), std::nullopt); },
         [](const MappedBacking& m) { return m.took(bytes_named('o')) && m.stored() == version("v1"); }},
        {"a look that an open joined since speaks for the file",
         [](Watched& w) {
             w.look_starts();
             // Here false does not mean that nothing was recorded. The look's bytes and version
             // are kept because nothing else was stored in between, but with an open sharing the
             // file again the look may no longer speak for it.
             ASSERT_TRUE(w.watch->join());
         },
         [](Watched& w) { return w.watch->look_stored(*w.look, bytes_named('l'), version("v3")); },
         // What it stored is recorded all the same.
         [](const MappedBacking& m) { return m.took(bytes_named('l')) && m.stored() == version("v3"); }},
        {"a second look from the same start", [](Watched& w) { w.look_starts(); },
         [](Watched& w) {
             // The starting look is copied before the first call, so the second call presents the
             // original start whatever the first does to *w.look.
             auto first = *w.look;
             EXPECT_TRUE(w.watch->look_stored(*w.look, bytes_named('l'), std::nullopt));
             // The first call has already recorded 'l', so the same start is now out of date and
             // 's' must not take its place.
             return w.watch->look_stored(first, bytes_named('s'), std::nullopt);
         },
         [](const MappedBacking& m) { return m.took(bytes_named('l')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w;
        c.before(w);
        // Also catches a failure inside look_starts(), whose ASSERT macros leave only that
        // function and not the case that called it.
        if (HasFatalFailure()) return;
        EXPECT_FALSE(c.refused(w));
        // Examines the watch after the attempt: for most cases that it is unchanged, and for the
        // look that an open joined that its record was kept.
        EXPECT_TRUE(c.kept(*w.watch));
    }
}

}  // namespace
}  // namespace inode_copy_test
