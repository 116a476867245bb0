// The two inode spaces without objects: annotation entries and synthetic entries.

#include <gtest/gtest.h>

#include "orvek_base/clock.hpp"
#include "orvek_fs/annotation_ns.hpp"
#include "orvek_fs/synthetic.hpp"

namespace {

using namespace std::chrono_literals;
using orvek_fs::annotation_ns::AnnNode;
using orvek_fs::annotation_ns::AnnotationNamespace;
using orvek_fs::metablock::InodeKind;
using orvek_fs::synthetic::SyntheticInode;
using orvek_fs::synthetic::SyntheticNamespace;

// kRoot is the lowest annotation number: kRoot - 1 is outside the range, and interned entries
// count up from kRoot + 1.
constexpr std::uint64_t kRoot = 0xFFFFFFFF80000000ull;

// Time is under the tests' control here: idle ages and stat validity change only when a test calls
// clock->advance().
class InodeSpacesTest : public ::testing::Test {
protected:
    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    // Must stay declared after clock: members are initialised in declaration order, and this one
    // is built from it.
    orvek_base::ScopedClock scoped{clock};
};

TEST_F(InodeSpacesTest, AnnotationNumbersAndRoot) {
    AnnotationNamespace ns;
    EXPECT_EQ(ns.get(kRoot), AnnNode{AnnNode::Root{}});
    // The root has no parent until set_root_parent is called, and the first call wins: after 5 and
    // then 9 the parent is still 5.
    EXPECT_FALSE(ns.parent_of(kRoot));
    ns.set_root_parent(5);
    ns.set_root_parent(9);
    EXPECT_EQ(ns.parent_of(kRoot), 5u);

    const AnnNode dir{AnnNode::Dir{"a/"}};
    EXPECT_EQ(ns.intern(kRoot, "a", dir), kRoot + 1);
    // An entry is identified by parent and name alone. A second intern of "a" under the root
    // returns the existing number, drops the new node and uses up no number, so the next new entry
    // gets kRoot + 2.
    EXPECT_EQ(ns.intern(kRoot, "a", AnnNode{AnnNode::File{"x", "y"}}), kRoot + 1);
    EXPECT_EQ(ns.get(kRoot + 1), dir) << "the first node stays";
    EXPECT_EQ(ns.intern(kRoot + 1, "note", AnnNode{AnnNode::File{"a/o", "note"}}), kRoot + 2);
    EXPECT_EQ(ns.parent_of(kRoot + 2), kRoot + 1);
    EXPECT_TRUE(orvek_fs::annotation_ns::is_annotation_ino(kRoot));
    EXPECT_FALSE(orvek_fs::annotation_ns::is_annotation_ino(kRoot - 1));
}

TEST_F(InodeSpacesTest, IdleAnnotationEntriesAreSwept) {
    AnnotationNamespace ns;
    const auto old = ns.intern(kRoot, "old", AnnNode{AnnNode::Dir{"old/"}}).value();
    clock->advance(1s);
    const auto fresh = ns.intern(kRoot, "fresh", AnnNode{AnnNode::Dir{"fresh/"}}).value();
    clock->advance(299s);
    ns.get(kRoot);  // the check: old is exactly 300 s idle, fresh 299 s
    EXPECT_FALSE(ns.parent_of(old));
    EXPECT_FALSE(ns.get(old));
    EXPECT_TRUE(ns.parent_of(fresh));
    EXPECT_TRUE(ns.get(kRoot)) << "the root stays";

    const auto a = ns.intern(kRoot, "a", AnnNode{AnnNode::Dir{"a/"}}).value();
    // Worked times, counted from the intern of a: the check at 299 s keeps it. At 358 s it is past
    // the 300 s limit, but only 59 s have gone by since that check, so no sweep runs. At 359 s a
    // check is due again and a goes. The parent_of calls in between do not renew it, or it would
    // be only 60 s idle by then.
    clock->advance(299s);
    ns.get(kRoot);
    EXPECT_TRUE(ns.parent_of(a)) << "299 s idle survives";
    clock->advance(59s);
    ns.get(kRoot);
    EXPECT_TRUE(ns.parent_of(a)) << "a check 59 s after the last does nothing";
    clock->advance(1s);
    ns.get(kRoot);
    EXPECT_FALSE(ns.parent_of(a));
    // A swept name comes back under a new number.
    EXPECT_GT(ns.intern(kRoot, "old", AnnNode{AnnNode::Dir{"old/"}}).value(), a);
}

TEST_F(InodeSpacesTest, AnnotationNumberSpaceEnds) {
    AnnotationNamespace ns;
    // The last number given out is 2^64 - 2. The intern after that must fail instead of handing
    // out 2^64 - 1 or wrapping round to numbers of other spaces.
    ns.set_next_ino_for_test(0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(ns.intern(kRoot, "last", AnnNode{AnnNode::Root{}}), 0xFFFFFFFFFFFFFFFEull);
    auto none = ns.intern(kRoot, "more", AnnNode{AnnNode::Root{}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "annotation inode space exhausted");
    // Finding an existing entry needs no new number, so a full namespace still answers for the
    // names it has.
    EXPECT_EQ(ns.intern(kRoot, "last", AnnNode{AnnNode::Root{}}), 0xFFFFFFFFFFFFFFFEull) << "still usable";
}

TEST_F(InodeSpacesTest, SyntheticNamespace) {
    SyntheticNamespace ns;
    EXPECT_FALSE(ns.get(0xFFFFFFFF00000000ull));
    EXPECT_FALSE(ns.lookup(1, ".orvek"));
    EXPECT_FALSE(ns.readdir(1));
    EXPECT_TRUE(ns.root_entries().empty());

    const auto t = orvek_base::wall_now();
    // The directory's number is needed before its children are built, as both carry it as their
    // parent.
    const auto dir = ns.next_ino();
    ns.insert_root(SyntheticInode{dir, 1, ".orvek", InodeKind::Directory, 0555, t, {}});
    const auto doc = ns.next_ino();
    ns.insert_internal(SyntheticInode{doc, dir, "README.md", InodeKind::File, 0444, t, std::vector<std::uint8_t>(1234, 'x')});
    const auto fifo = ns.next_ino();
    // 010644 includes the file type bits of a FIFO. The stat must show only 0644, with the type
    // reported through kind().
    ns.insert_internal(SyntheticInode{fifo, dir, "pipe", InodeKind::Fifo, 010644, t, {}});

    EXPECT_EQ(dir, 0xFFFFFFFF00000000ull);
    ASSERT_EQ(ns.root_entries().size(), 1u);
    EXPECT_EQ(ns.root_entries()[0]->name, ".orvek");
    EXPECT_EQ(ns.lookup(1, ".orvek")->ino, dir);
    auto listed = ns.readdir(dir);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]->name, "README.md");
    EXPECT_EQ((*listed)[1]->name, "pipe");

    auto l = ns.get(doc)->to_lookup();
    // The size comes from the length of the content vector; entries built with empty content
    // report 0.
    EXPECT_EQ(l.stat().size, 1234u);
    EXPECT_EQ(l.stat().mode, 0444u);
    // No object stands behind a synthetic entry, so it has no location, and its owner is left
    // unset.
    EXPECT_FALSE(l.location);
    EXPECT_FALSE(l.stat().uid);
    EXPECT_EQ(l.stat().mtime, l.stat().ctime);
    // Fifty years on the stat is still valid: it does not run out the way a cached lookup would.
    clock->advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_TRUE(l.stat().is_valid());
    EXPECT_EQ(ns.get(dir)->to_lookup().stat().size, 0u);
    EXPECT_EQ(ns.get(fifo)->to_lookup().stat().mode, 0644u);
    EXPECT_EQ(ns.get(fifo)->to_lookup().kind(), InodeKind::Fifo);
}

}  // namespace
