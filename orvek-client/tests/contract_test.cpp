// The ObjectClient contract, run against the in-memory fake that the filesystem layers are
// tested with and against the S3-backed client over the project's test store, so that the
// fake answers the way the real client does.

#include <functional>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace {

using namespace client_test;
using orvek_client::S3RequestError;

// One implementation under test. `make` is a function and not a ready client, so nothing is built,
// and the test store is not asked for its endpoint, until a test's SetUp calls it. The bucket
// travels with the backend because the two use different names.
struct Backend {
    std::string name;
    std::function<oc::SharedObjectClient()> make;
    std::string bucket;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output; it has to stay in Backend's namespace for that.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// A further implementation joins the contract by adding an entry here. Its name also becomes part
// of the test names, so it must be unique and hold only letters, digits and underscores.
std::vector<Backend> backends() {
    return {
        {"fake", [] { return orvek_testing::FakeObjectClient::make(); }, "test-bucket"},
        {"zelto", [] { return std::make_shared<zc::ZeltoClient>(store_client()); }, kBucket},
    };
}

// Runs each test body once per backend with the same expectations. The S3-backed client talks to a
// store shared by the whole binary, so objects left by one test are still there for the next: take
// keys from unique_key rather than fixed names.
class ObjectClientContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        client_ = GetParam().make();
        bucket_ = GetParam().bucket;
    }

    // Stores an object and returns its tag for later conditional requests. A failed put is
    // recorded with ADD_FAILURE, since the fatal ASSERT macros cannot be used in a function that
    // returns a value; the caller then goes on with a default-constructed tag.
    oc::ETag put(const std::string& key, const std::string& data, oc::Metadata md = {}) {
        oc::PutObjectSingleParams p;
        p.object_metadata = std::move(md);
        auto r = run(client_->put_object_single(bucket_, key, std::move(p), Bytes::copy_from(data)));
        if (!r) {
            ADD_FAILURE() << "put " << key << ": " << r.error().debug_string();
            return {};
        }
        return r->etag;
    }

    // Reads the stream to its end, so an error may come from the request itself or from a later
    // part. Tests that expect a refusal look at `error`; comparing `data` alone would show a
    // failed read only as missing bytes.
    ReadOutcome read(const std::string& key, oc::GetObjectParams p = {}) {
        return run(read_all(client_, bucket_, key, std::move(p)));
    }

    // "service:<kind>" or "client:<kind>", without payloads.
    template <typename E>
    static std::string kind_of(const oc::ObjectClientError<E>& e) {
        // Keeps the text before the first parenthesis, so "Kind(details)" becomes "Kind". Without
        // a parenthesis find gives npos and substr keeps the whole name. This lets the backends
        // differ in their details but not in the kind.
        auto name = [](std::string d) { return d.substr(0, d.find('(')); };
        if (auto s = e.service_error()) return "service:" + name(s->debug_string());
        // Reached only without a service error; the dereference relies on the error then being a
        // client error.
        return "client:" + name(e.client_error()->debug_string());
    }
    template <typename T, typename E>
    static std::string kind_of(const oc::Result<T, E>& r) {
        return r ? std::string("ok") : kind_of(r.error());
    }

    oc::SharedObjectClient client_;
    std::string bucket_;
};

// The name of the error depends on the operation: the same absent key is NotFound for head and
// copy, NoSuchKey for get and annotations, and KeyNotFound for rename. Callers match on these
// kinds, so the fake has to reproduce the differences.
TEST_P(ObjectClientContract, MissingKeys) {
    const auto key = unique_key("absent");
    EXPECT_EQ(kind_of(run(client_->head_object(bucket_, key, {}))), "service:NotFound");
    auto whole = read(key);
    ASSERT_TRUE(whole.error);
    EXPECT_EQ(whole.error->service_error()->kind(), oc::GetObjectError::NoSuchKey);
    oc::GetObjectParams ranged;
    // A range must not change the answer: the absent key is reported, not an unsatisfiable range.
    ranged.with_range(0, 100);
    auto part = read(key, ranged);
    ASSERT_TRUE(part.error);
    EXPECT_EQ(part.error->service_error()->kind(), oc::GetObjectError::NoSuchKey);
    // Deleting is idempotent, so an absent key is a success here, unlike in the calls around it.
    EXPECT_EQ(kind_of(run(client_->delete_object(bucket_, key, {}))), "ok");
    EXPECT_EQ(kind_of(run(client_->copy_object(bucket_, key, bucket_, unique_key("to"), {}))), "service:NotFound");
    EXPECT_EQ(kind_of(run(client_->rename_object(bucket_, key, unique_key("to"), {}))), "service:KeyNotFound");
    EXPECT_EQ(kind_of(run(client_->list_object_annotations(bucket_, key))), "service:NoSuchKey");
    EXPECT_EQ(kind_of(run(client_->get_object_annotation(bucket_, key, "n"))), "service:NoSuchKey");
    EXPECT_EQ(kind_of(run(client_->list_objects("no-such-bucket", std::nullopt, "", 0, ""))), "service:NoSuchBucket");
}

// Follows one key through two versions. After each refused write or delete the object is read
// again, because a backend that reports the failure but still applies the change would otherwise
// pass.
TEST_P(ObjectClientContract, ConditionalRequests) {
    const auto key = unique_key("cond");
    auto etag = put(key, "version one");
    auto head = run(client_->head_object(bucket_, key, {}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->etag, etag);

    oc::GetObjectParams matching;
    matching.with_if_match(etag);
    EXPECT_EQ(read(key, matching).data, "version one");
    oc::GetObjectParams stale;
    stale.with_if_match(oc::ETag::from("0123456789abcdef"));
    auto refused = read(key, stale);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(kind_of(*refused.error), "service:PreconditionFailed");

    // The same parameters serve both puts and are passed as an lvalue, so `p` is still intact for
    // the second one.
    oc::PutObjectSingleParams p;
    p.if_match = etag;
    auto replaced = run(client_->put_object_single(bucket_, key, p, Bytes::copy_from("version two")));
    ASSERT_TRUE(replaced) << replaced.error().debug_string();
    EXPECT_EQ(read(key).data, "version two");
    p.if_match = etag;  // the tag of the version that is gone
    auto conflict = run(client_->put_object_single(bucket_, key, p, Bytes::copy_from("version three")));
    EXPECT_EQ(kind_of(conflict), "service:PreconditionFailed");
    EXPECT_EQ(read(key).data, "version two");

    oc::DeleteObjectParams d;
    d.if_match = etag;  // another version holds the name: it stays
    EXPECT_EQ(kind_of(run(client_->delete_object(bucket_, key, d))), "service:PreconditionFailed");
    EXPECT_EQ(read(key).data, "version two");
    d.if_match = replaced->etag;
    EXPECT_EQ(kind_of(run(client_->delete_object(bucket_, key, d))), "ok");
    EXPECT_EQ(kind_of(run(client_->head_object(bucket_, key, {}))), "service:NotFound");
    // `d` still carries the tag of the deleted version, yet the answer is ok: with no object
    // there, the condition does not cause a failure.
    EXPECT_EQ(kind_of(run(client_->delete_object(bucket_, key, d))), "ok") << "an absent key is deleted already";
}

// The order matters: both refused renames must leave source and destination in place, or the last
// one would have nothing to move.
TEST_P(ObjectClientContract, RenameWithPreconditions) {
    const auto src = unique_key("src");
    const auto dst = unique_key("dst");
    auto etag = put(src, "moving");
    put(dst, "in the way");
    oc::RenameObjectParams wrong_source;
    wrong_source.if_source_match = oc::ETag::from("0123456789abcdef");
    // Rename spells this kind with a capital C, "PreConditionFailed", while get, put, copy and
    // delete use "PreconditionFailed". The strings are compared exactly, so they are not
    // interchangeable.
    EXPECT_EQ(kind_of(run(client_->rename_object(bucket_, src, dst, wrong_source))), "service:PreConditionFailed");
    oc::RenameObjectParams no_clobber;
    // "*" matches any existing object, so the rename is refused while `dst` exists. The kind alone
    // would not tell which condition failed, hence the look at precondition() below.
    no_clobber.if_none_match = "*";
    auto r = run(client_->rename_object(bucket_, src, dst, no_clobber));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().service_error());
    EXPECT_EQ(r.error().service_error()->precondition(), oc::RenamePreconditionTypes::IfNoneMatch);

    // Without if_none_match an existing destination is replaced, so "in the way" gives way to
    // "moving".
    oc::RenameObjectParams ok;
    ok.if_source_match = etag;
    ASSERT_EQ(kind_of(run(client_->rename_object(bucket_, src, dst, ok))), "ok");
    EXPECT_EQ(kind_of(run(client_->head_object(bucket_, src, {}))), "service:NotFound");
    EXPECT_EQ(read(dst).data, "moving");
}

TEST_P(ObjectClientContract, ListingsWithDelimitersAndPages) {
    // An empty name leaves a key ending in "/", which serves as a directory prefix that no other
    // test's keys share.
    const auto dir = unique_key("");
    for (const char* k : {"a/1", "a/2", "b", "c/x", "d"}) put(dir + k, k);
    // The arguments after the bucket are continuation token, delimiter, page size and prefix. A
    // page size of 0 does not ask for an empty page: the listing comes back whole, without a
    // token. With "/" the keys a/1 and a/2 fold into the one prefix "a/", c/x into "c/", and only
    // b and d remain as objects.
    auto top = run(client_->list_objects(bucket_, std::nullopt, "/", 0, dir));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{dir + "a/", dir + "c/"}));
    std::vector<std::string> keys;
    for (const auto& o : top->objects) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{dir + "b", dir + "d"}));
    EXPECT_FALSE(top->next_continuation_token);
    auto head = run(client_->head_object(bucket_, dir + "b", {}));
    ASSERT_TRUE(head);
    EXPECT_EQ(top->objects[0].etag, head->etag.as_str());
    EXPECT_EQ(top->objects[0].size, 1u);

    keys.clear();
    // With an empty delimiter the listing is flat, so five keys at two per page need at least
    // three requests. Pages may be shorter than asked, hence the upper bound only. The counter
    // stops the loop after ten pages should a backend keep returning tokens.
    std::optional<std::string> token;
    int pages = 0;
    do {
        auto page = run(client_->list_objects(bucket_, token, "", 2, dir));
        ASSERT_TRUE(page) << page.error().debug_string();
        EXPECT_LE(page->objects.size(), 2u);
        for (const auto& o : page->objects) keys.push_back(o.key);
        token = page->next_continuation_token;
    } while (token && ++pages < 10);
    EXPECT_EQ(keys, (std::vector<std::string>{dir + "a/1", dir + "a/2", dir + "b", dir + "c/x", dir + "d"}));

    auto nested = run(client_->list_objects(bucket_, std::nullopt, "/", 0, dir + "a/"));
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->common_prefixes.empty());
    ASSERT_EQ(nested->objects.size(), 2u);
    EXPECT_EQ(nested->objects[1].key, dir + "a/2");
}

// Metadata names do not all come back as written: "Mixed-Case" is lowercased while "xattr-AbC"
// keeps its capitals. The plain listing must leave user_metadata unset, which is different from an
// empty map and tells callers that it was not fetched.
TEST_P(ObjectClientContract, ListingWithMetadata) {
    const auto key = unique_key("meta");
    put(key, "x", {{"Mixed-Case", "1"}, {"xattr-AbC", "2"}});
    auto plain = run(client_->list_objects(bucket_, std::nullopt, "", 0, key));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->objects.size(), 1u);
    EXPECT_FALSE(plain->objects[0].user_metadata);
    auto page = run(client_->list_objects_with_metadata(bucket_, std::nullopt, "", 0, key));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1u);
    ASSERT_TRUE(page->objects[0].user_metadata);
    EXPECT_EQ(*page->objects[0].user_metadata, (oc::Metadata{{"mixed-case", "1"}, {"xattr-AbC", "2"}}));
}

// Default parameters carry the source's metadata over. With Replace the given map is the whole
// result: the comparison is on the full map, so a leftover "color" would fail it.
TEST_P(ObjectClientContract, CopyKeepsOrReplacesMetadata) {
    const auto src = unique_key("src");
    put(src, "copied bytes", {{"color", "red"}});
    const auto keep = unique_key("keep");
    auto copy = run(client_->copy_object(bucket_, src, bucket_, keep, {}));
    ASSERT_EQ(kind_of(copy), "ok");
    EXPECT_EQ(read(keep).data, "copied bytes");
    auto kept = run(client_->head_object(bucket_, keep, {}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->object_metadata, (oc::Metadata{{"color", "red"}}));
    EXPECT_EQ(copy->etag, kept->etag) << "the copy's answer names the object it wrote";

    const auto replace = unique_key("replace");
    oc::CopyObjectParams p;
    p.metadata_directive = oc::MetadataDirective::Replace;
    p.object_metadata = {{"shape", "round"}};
    ASSERT_EQ(kind_of(run(client_->copy_object(bucket_, src, bucket_, replace, p))), "ok");
    auto replaced = run(client_->head_object(bucket_, replace, {}));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->object_metadata, (oc::Metadata{{"shape", "round"}}));
    EXPECT_EQ(read(replace).data, "copied bytes");
}

// Copying a key onto itself changes metadata without sending the data again. The second put makes
// `read_tag` stale, as if another writer had come between reading and copying; the refusal keeps
// that writer's "blue" from being overwritten.
TEST_P(ObjectClientContract, CopyOntoItselfOnlyFromTheVersionRead) {
    const auto key = unique_key("self");
    const auto read_tag = put(key, "first", {{"color", "red"}});
    const auto current = put(key, "second", {{"color", "blue"}});
    oc::CopyObjectParams p;
    p.metadata_directive = oc::MetadataDirective::Replace;
    p.object_metadata = {{"color", "green"}};
    p.if_source_match = read_tag;
    EXPECT_EQ(kind_of(run(client_->copy_object(bucket_, key, bucket_, key, p))), "service:PreconditionFailed");
    auto untouched = run(client_->head_object(bucket_, key, {}));
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->object_metadata, (oc::Metadata{{"color", "blue"}}));

    // Only the tag differs from the refused attempt, so the tag alone decided the outcome. The
    // bytes stay "second" while the metadata turns green.
    p.if_source_match = current;
    ASSERT_EQ(kind_of(run(client_->copy_object(bucket_, key, bucket_, key, p))), "ok");
    auto copied = run(client_->head_object(bucket_, key, {}));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->object_metadata, (oc::Metadata{{"color", "green"}}));
    EXPECT_EQ(read(key).data, "second");
}

TEST_P(ObjectClientContract, Annotations) {
    const auto key = unique_key("ann");
    put(key, "x");
    auto listed0 = run(client_->list_object_annotations(bucket_, key));
    ASSERT_TRUE(listed0) << listed0.error().debug_string();
    EXPECT_TRUE(listed0->empty());
    // Written in reverse alphabetical order so that the listing below proves sorting by name and
    // not order of insertion.
    ASSERT_EQ(kind_of(run(client_->put_object_annotation(bucket_, key, "zeta", Bytes::copy_from("22")))), "ok");
    ASSERT_EQ(kind_of(run(client_->put_object_annotation(bucket_, key, "alpha", Bytes::copy_from("1")))), "ok");
    auto listed = run(client_->list_object_annotations(bucket_, key));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "alpha");
    EXPECT_EQ((*listed)[0].size, 1u);
    EXPECT_EQ((*listed)[1].name, "zeta");
    EXPECT_EQ((*listed)[1].size, 2u);
    auto got = run(client_->get_object_annotation(bucket_, key, "zeta"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), "22");
    ASSERT_EQ(kind_of(run(client_->delete_object_annotation(bucket_, key, "zeta"))), "ok");
    // The object exists, so the error names the annotation and not the key. Deleting an absent
    // annotation is an error too, unlike deleting an absent object.
    EXPECT_EQ(kind_of(run(client_->get_object_annotation(bucket_, key, "zeta"))), "service:NoSuchAnnotation");
    EXPECT_EQ(kind_of(run(client_->delete_object_annotation(bucket_, key, "zeta"))), "service:NoSuchAnnotation");

    // Payloads must be 1 byte to 1 MiB; a refused one fails before any request.
    EXPECT_EQ(kind_of(run(client_->put_object_annotation(bucket_, key, "e", Bytes()))), "client:ConstructionFailure");
    // 1 MiB is 1048576 bytes, so this payload is one byte too long. In the next check the payload
    // is valid and only the 513-character name can be the cause.
    EXPECT_EQ(kind_of(run(client_->put_object_annotation(bucket_, key, "e", Bytes::copy_from(std::string(1048577, 'a'))))),
              "client:ConstructionFailure");
    EXPECT_EQ(kind_of(run(client_->put_object_annotation(bucket_, key, std::string(513, 'n'), Bytes::copy_from("x")))),
              "client:ConstructionFailure");
}

// Separates what the service refuses from what fails while the request is built; the "service:"
// and "client:" prefixes of kind_of carry that difference.
TEST_P(ObjectClientContract, RefusedRequests) {
    oc::PutObjectSingleParams checked;
    // The checksum belongs to "other" while the body sent is "data", so the two cannot agree.
    checked.checksum = orvek_client::checksums::crc32c::checksum(orvek_base::as_bytes("other"));
    EXPECT_EQ(kind_of(run(client_->put_object_single(bucket_, unique_key("sum"), checked, Bytes::copy_from("data")))),
              "service:BadChecksum");
    EXPECT_EQ(kind_of(run(client_->put_object_single(bucket_, "", {}, Bytes::copy_from("x")))),
              "client:ConstructionFailure");
    // S3 keys may have at most 1024 bytes; this one has 1025.
    EXPECT_EQ(kind_of(run(client_->put_object_single(bucket_, std::string(1025, 'k'), {}, Bytes::copy_from("x")))),
              "client:ConstructionFailure");
    // Head does not follow put here: an empty key is answered as NotFound, not as a construction
    // failure.
    EXPECT_EQ(kind_of(run(client_->head_object(bucket_, "", {}))), "service:NotFound");
}

// Lock calls have two levels of result. The outer one tells whether the request worked, the inner
// bool whether the lock is held, so a refused lock is a successful call that yields false. That is
// why each answer is checked first with ASSERT and then dereferenced.
TEST_P(ObjectClientContract, AdvisoryLocks) {
    const auto key = unique_key("lock");
    put(key, "x");
    auto a = run(client_->acquire_lock(bucket_, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(a) << a.error().debug_string();
    EXPECT_TRUE(*a);
    auto shared = run(client_->acquire_lock(bucket_, key, oc::LockMode::Shared, "uid-b", "owner-b"));
    ASSERT_TRUE(shared);
    EXPECT_FALSE(*shared) << "an exclusive lock is refused to others";
    auto refreshed = run(client_->refresh_lock(bucket_, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(*refreshed);
    ASSERT_EQ(kind_of(run(client_->release_lock(bucket_, key, oc::LockMode::Exclusive, "uid-a", "owner-a"))), "ok");
    // Refreshing a released lock yields false and does not take it again; otherwise the shared
    // locks requested next would be refused.
    auto lost = run(client_->refresh_lock(bucket_, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost);
    auto b1 = run(client_->acquire_lock(bucket_, key, oc::LockMode::Shared, "uid-b", "owner-b"));
    auto b2 = run(client_->acquire_lock(bucket_, key, oc::LockMode::Shared, "uid-c", "owner-c"));
    ASSERT_TRUE(b1 && b2);
    EXPECT_TRUE(*b1 && *b2) << "shared locks are held together";
    // Releases what the test still holds; the results are not checked.
    run(client_->release_lock(bucket_, key, oc::LockMode::Shared, "uid-b", "owner-b"));
    run(client_->release_lock(bucket_, key, oc::LockMode::Shared, "uid-c", "owner-c"));
}

// The suffix comes from Backend::name, giving names such as
// "Backends/ObjectClientContract.MissingKeys/fake", so a filter can select one backend.
INSTANTIATE_TEST_SUITE_P(Backends, ObjectClientContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
