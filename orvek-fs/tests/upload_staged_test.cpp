// Staged upload requests: staging files, writes, streaming, truncation, backfill of an
// overwritten object and completion with retries.

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "handles_fixture.hpp"
#include "orvek_fs/upload/uploader.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::upload::StagedUploadRequest;
using orvek_fs::upload::UploadError;
namespace oc = orvek_client::object_client;

// Exercises staged upload requests against a fake store that logs what it is asked. A test gets a
// request from empty() for a new object or deferred() for an overwrite, fills it through write(),
// then runs complete() or materialize() and compares the stored object, the request log and the
// recorded retry pauses. Where timing matters, a gate holds a store call while start() leaves the
// coroutine pending, the test changes something, and finish() collects the result after the gate
// opens. The log and the pauses build up across a test, so tests clear them before counting a new
// phase.
class StagedTest : public OpenTest {
protected:
    // A failed start is recorded as a test failure and yields null, since there is then no request
    // to move out of the result.
    std::unique_ptr<StagedUploadRequest> empty(const std::string& key) {
        auto r = drive(Core::uploader(*fs).start_staged_upload_empty(client->default_bucket(), key, local.path()));
        EXPECT_TRUE(r);
        return r ? std::move(*r) : nullptr;
    }
    // A request overwriting the stored object `key` without truncation.
    std::unique_ptr<StagedUploadRequest> deferred(const std::string& key) {
        // Size and tag are read from the store now and handed to the request, which ties it to
        // this version. Tests that replace the object must do so after this call.
        auto o = client->object(key).value();
        auto r = drive(Core::uploader(*fs).start_staged_upload_deferred_from_existing(client->default_bucket(), key,
                                                                                local.path(), o.data.size(), o.etag));
        EXPECT_TRUE(r);
        return r ? std::move(*r) : nullptr;
    }
    // The bytes are passed by reference, so they have to live until drive() returns. A temporary
    // in the caller's expression does.
    orvek_fs::upload::UploadResult<std::size_t> write(StagedUploadRequest& r, std::uint64_t offset, const std::string& data) {
        return drive(r.write(offset, orvek_base::as_bytes(data)));
    }
    std::string read_back(StagedUploadRequest& r, std::uint64_t offset, std::size_t len) {
        // The buffer starts at the full length asked for and is cut to the count the read reports,
        // so asking for 16 bytes of a 6-byte file gives a 6-character string. A failed read gives
        // an empty one.
        std::string buf(len, '\0');
        auto n = drive(r.read(offset, {reinterpret_cast<std::uint8_t*>(buf.data()), len}));
        EXPECT_TRUE(n);
        buf.resize(n.value_or(0));
        return buf;
    }
    std::vector<std::string> get_ranges() const {
        std::vector<std::string> out;
        // Dereferencing the parameter assumes that the logged downloads carry a range. The end is
        // exclusive: the last 80 bytes of a 100-byte object appear as "20-100".
        for (const auto& r : client->requests_of(Op::GetObject)) out.push_back(*r.param("range"));
        return out;
    }
};

TEST(StagingNames, FollowTheKeyAndAreUniquePerWriter) {
    using orvek_fs::upload::staging_path_for_key;
    struct Case {
        std::string key;
        std::string name;
    };
    // Both long keys have 70 characters, six more than the stem keeps. The wide key takes 140
    // bytes, so a cut by bytes would show up as a 64-byte stem instead of the expected 128.
    const std::string long_key = std::string(70, 'k');
    std::string wide_key;
    for (int i = 0; i < 70; ++i) wide_key += "\xc3\xa9";  // "é", two bytes each
    // The slash becomes an underscore, so "a/b" and "a_b" share the stem "a_b" and differ in the
    // hash alone.
    std::vector<Case> cases = {
        {"abc", "abc_ef09e0f4895a251d.staging"},
        {"a/b", "a_b_0e3a447835a18f2a.staging"},
        {"a_b", "a_b_ef45f7b86758b35e.staging"},
    };
    for (const auto& c : cases) EXPECT_EQ(staging_path_for_key("/d", c.key).filename().string(), c.name) << c.key;
    // Stems are cut at 64 characters, not bytes; the hash covers the whole key.
    auto stem = [](const std::filesystem::path& p) { return p.filename().string().substr(0, p.filename().string().rfind('_')); };
    EXPECT_EQ(stem(staging_path_for_key("/d", long_key)), std::string(64, 'k'));
    EXPECT_EQ(stem(staging_path_for_key("/d", wide_key)).size(), 128u);
    // These keys differ at character 71, past the cut, so their stems are equal and the hash has
    // to tell them apart.
    EXPECT_NE(staging_path_for_key("/d", long_key), staging_path_for_key("/d", long_key + "x"));
    // A writer's own file carries a token before the suffix.
    EXPECT_EQ(orvek_fs::upload::unique_staging_path("/d", "abc", 0xab).filename().string(),
              "abc_ef09e0f4895a251d.00000000000000ab.staging");
}

TEST_F(StagedTest, EveryWriterGetsAPrivateStagingFileOfItsOwn) {
    // Someone plants a link where a name derived from the key alone would be.
    const auto victim = local.path() / "victim";
    write_file(victim, "precious");
    // If a writer opened the name derived from the key, its bytes would pass through this link
    // into the victim file. The last check of the test would then fail.
    std::filesystem::create_symlink(victim, orvek_fs::upload::staging_path_for_key(local.path(), "k"));

    auto a = empty("k");
    // A second mount sharing the local directory writes the same key.
    orvek_fs::upload::Uploader other(client, orvek_fs::upload::UploaderConfig());
    // This uploader is separate from the file system's own, so the two names must differ without
    // the writers sharing an uploader object.
    auto b = drive(other.start_staged_upload_empty(client->default_bucket(), "k", local.path())).value();
    ASSERT_NE(a->staging_path(), b->staging_path());
    for (const auto* r : {a.get(), b.get()}) {
        struct stat st {};
        // lstat looks at the name itself. stat would follow a link and report the regular file
        // behind it, hiding the very case this test is about.
        ASSERT_EQ(::lstat(r->staging_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_TRUE(write(*a, 0, "from a"));
    ASSERT_TRUE(write(*b, 0, "b"));
    b.reset();  // the other writer goes away: its file only
    EXPECT_EQ(read_back(*a, 0, 16), "from a");
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(StagedTest, SequentialWritesStreamOncePastOnePartAndKeepTheChecksum) {
    auto r = empty("s");
    // Two of these halves make exactly one part, the amount of in-order data at which the stream
    // starts.
    const std::string half(kPart / 2, 'a');
    ASSERT_TRUE(write(*r, 0, half));
    EXPECT_FALSE(r->has_stream()) << "half a part starts nothing";
    EXPECT_EQ(client->count(Op::PutObjectFromFileStreaming), 0u);
    ASSERT_TRUE(write(*r, half.size(), half));
    EXPECT_TRUE(r->has_stream());
    EXPECT_EQ(client->count(Op::PutObjectFromFileStreaming), 1u);
    // The sequence end is the offset the next write must have to count as sequential; after two
    // halves it equals the bytes written, as does the checksum's offset.
    EXPECT_EQ(r->seq_end(), kPart);
    EXPECT_TRUE(r->has_crc());
    EXPECT_EQ(r->crc_offset(), kPart);

    // A write elsewhere ends the stream and the checksum for good.
    ASSERT_TRUE(write(*r, 10, "x"));
    EXPECT_FALSE(r->has_stream());
    EXPECT_FALSE(r->seq_end());
    EXPECT_FALSE(r->has_crc());
    EXPECT_EQ(logs->find("non-sequential write; streaming upload dropped").size(), 1u);
    // This write begins exactly at the end of the file and is two parts long, so it would qualify
    // for streaming if the sequence were still tracked. The write at offset 10 ended that, so the
    // count of streaming requests stays at one.
    ASSERT_TRUE(write(*r, kPart, std::string(2 * kPart, 'b')));
    EXPECT_EQ(client->count(Op::PutObjectFromFileStreaming), 1u) << "never restarted";
    EXPECT_EQ(r->size(), 3 * kPart);
}

TEST_F(StagedTest, TruncationRestartsOrKeepsTheChecksumAndSequence) {
    struct Case {
        std::uint64_t cut;
        bool crc;
        std::optional<std::uint64_t> seq_end;
    };
    // The file holds 6 bytes. Cutting to 0 starts the checksum and sequence afresh, and cutting to
    // 6 changes nothing. Cutting to 3 drops bytes the running checksum has already taken in, and
    // growing to 9 adds bytes it has not seen, so both lose the checksum and the sequence.
    for (const auto& c : std::vector<Case>{{0, true, 0}, {6, true, 6}, {3, false, std::nullopt}, {9, false, std::nullopt}}) {
        auto r = empty("t");
        ASSERT_TRUE(write(*r, 0, "abcdef"));
        ASSERT_TRUE(drive(r->truncate(c.cut)));
        EXPECT_EQ(r->has_crc(), c.crc) << c.cut;
        EXPECT_EQ(r->seq_end(), c.seq_end) << c.cut;
        EXPECT_EQ(r->size(), c.cut);
        EXPECT_EQ(r->reserved(), c.cut) << "the reservation follows the size";
        EXPECT_TRUE(r->is_dirty());
    }
}

TEST_F(StagedTest, OverwriteFetchesOnlyTheKeptBytesOfTheOpenedVersion) {
    const std::string old = pattern(100);
    auto etag = client->add_object("o", old);
    auto r = deferred("o");
    // The first 20 of the 100 old bytes are replaced locally, so only offsets 20 to 100 are still
    // needed from the store.
    ASSERT_TRUE(write(*r, 0, std::string(20, 'N')));
    EXPECT_EQ(read_back(*r, 0, 20), std::string(20, 'N')) << "the local prefix needs no download";
    EXPECT_EQ(client->count(Op::GetObject), 0u);

    auto done = drive(r->complete());
    ASSERT_TRUE(done && *done) << (done ? "" : done.error().debug_string());
    EXPECT_EQ(get_ranges(), std::vector<std::string>{"20-100"});
    // The download is conditional on the tag seen at open. Without that condition, a replacement
    // made in between could be mixed with the local prefix.
    EXPECT_EQ(*client->requests_of(Op::GetObject)[0].param("if_match"), etag.as_str());
    EXPECT_EQ(stored("o"), std::string(20, 'N') + old.substr(20));
}

TEST_F(StagedTest, BackfillNeverSplicesAnotherVersion) {
    client->add_object("o", pattern(100));
    auto r = deferred("o");
    ASSERT_TRUE(write(*r, 0, "new"));
    // Someone else replaces the object meanwhile (the same size, other bytes).
    client->add_object("o", pattern(100, 7));
    std::string buf(10, '\0');
    // Offset 50 lies beyond the 3 bytes written locally, so this read forces the backfill and
    // meets the changed version.
    auto n = drive(r->read(50, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), UploadError::Kind::StagingDownloadFailed);
    EXPECT_FALSE(n.error().retryable());
    EXPECT_EQ(n.error().to_errno(), EIO);
    EXPECT_EQ(client->count(Op::GetObject), 1u) << "a changed version is not retried";
    EXPECT_TRUE(r->deferred()) << "a later trigger tries again";
    // Completion needs the missing bytes too, so it tries the backfill again and fails before any
    // upload. The other writer's object therefore stays as it is.
    auto done = drive(r->complete());
    ASSERT_FALSE(done);
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u);
    EXPECT_EQ(stored("o"), pattern(100, 7));

    // A body that ends early (an object cut short) fails too, after the retries.
    client->add_object("p", pattern(100));
    auto p = deferred("p");
    // The log is cleared so that the count of three below covers this request's attempts alone.
    client->clear_requests();
    // Three short bodies use up the three attempts: the first two failures are followed by pauses
    // of 100 and 200 ms and a log line each, and the third is returned to the caller.
    client->truncate_next_get_bodies(3, 30);
    ASSERT_TRUE(write(*p, 0, "x"));
    auto m = drive(p->materialize());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().retryable());
    EXPECT_EQ(m.error().to_errno(), EAGAIN);
    EXPECT_EQ(client->count(Op::GetObject), 3u);
    // The pauses were not cleared after the first half, so this exact list also shows that the
    // changed version caused no wait.
    EXPECT_EQ(sleeper->delays, (std::vector<std::chrono::nanoseconds>{100ms, 200ms}));
    EXPECT_EQ(logs->find("deferred staging backfill failed; retrying").size(), 2u);
}

TEST_F(StagedTest, BackfillRetriesClientErrorsAndFollowsARename) {
    client->add_object("o", pattern(100));
    auto r = deferred("o");
    // Two throttled answers leave the third attempt to succeed, hence three requests in the log.
    client->fail_next(Op::GetObject, 2, orvek_client::S3RequestError::throttled());
    ASSERT_TRUE(drive(r->materialize()));
    EXPECT_EQ(client->count(Op::GetObject), 3u);
    EXPECT_FALSE(r->deferred());
    EXPECT_EQ(r->size(), 100u);
    EXPECT_EQ(read_back(*r, 0, 100), pattern(100));

    // The object moves while a backfill's request runs: the next attempt asks for the new key
    // at once.
    client->add_object("q", pattern(50));
    auto q = deferred("q");
    sleeper->delays.clear();
    client->clear_requests();
    // The failure is set up before the gate, so the held request will answer that the key does not
    // exist once it is let go.
    client->fail_next_service(Op::GetObject, 1, oc::GetObjectError(oc::GetObjectError::NoSuchKey));
    auto gate = client->pause(Op::GetObject);
    auto running = start(q->materialize());
    // The key may change only after the first request has reached the store with the old name.
    // Changing it sooner would let the first attempt ask for "q2", and no retry would be seen.
    run_until([&] { return gate->waiting() > 0; });
    q->shared_key()->set("q2");
    // The retry still asks for the tag recorded at open, so "q2" has to carry that same tag for
    // the download to be accepted.
    client->add_object("q2", pattern(50));  // the same bytes keep the same tag, as a rename does
    gate->open();
    ASSERT_TRUE(*finish(std::move(running)));
    auto gets = client->requests_of(Op::GetObject);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].key, "q");
    EXPECT_EQ(gets[1].key, "q2");
    EXPECT_TRUE(sleeper->delays.empty()) << "no pause when the key changed";
    EXPECT_EQ(read_back(*q, 0, 50), pattern(50));
}

TEST_F(StagedTest, ARefusedReservationDownloadsNothing) {
    // The limit is half the size of the 128 KiB object below, so reserving space for the backfill
    // must fail. That happens before a download is sent, and the request stays deferred.
    make_fs(true, 64 * 1024);
    client->add_object("o", pattern(128 * 1024));
    auto r = deferred("o");
    auto m = drive(r->materialize());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), UploadError::Kind::NoSpace);
    EXPECT_EQ(m.error().to_errno(), ENOSPC);
    EXPECT_EQ(client->count(Op::GetObject), 0u);
    EXPECT_TRUE(r->deferred());
}

TEST_F(StagedTest, CompletionUploadsWhatChangedWithItsChecksum) {
    // A clean overwrite uploads nothing; a new file is stored even when empty.
    client->add_object("o", "old");
    // The result has two layers: the outer one tells whether completion failed, the inner one
    // whether something was uploaded. Here the call succeeds with an empty inner value.
    EXPECT_FALSE(*drive(deferred("o")->complete()));
    auto e = empty("e");
    ASSERT_TRUE(*drive(e->complete()));
    EXPECT_EQ(stored("e"), "");

    auto in_order = empty("a");
    ASSERT_TRUE(write(*in_order, 0, "abc"));
    ASSERT_TRUE(write(*in_order, 3, "def"));
    // The path is copied now because the check after completion needs the name the file had
    // before.
    auto path = in_order->staging_path();
    ASSERT_TRUE(*drive(in_order->complete()));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the staging name goes after the upload";
    auto puts = client->requests_of(Op::PutObjectFromFile);
    EXPECT_EQ(*puts.back().param("checksum"), "CRC32C");
    // The checksum built up over the two writes must equal one computed over "abcdef" in a single
    // pass.
    EXPECT_EQ(client->object("a")->checksum_crc32c, orvek_base::checksums::crc32c_to_base64(
                                                        orvek_base::checksums::crc32c(orvek_base::as_bytes("abcdef"))));

    auto out_of_order = empty("b");
    // Starting at offset 3 leaves a gap at the front, so no checksum can run from offset 0.
    // Filling the gap afterwards does not bring it back, and the upload goes out without one
    // although the content is complete.
    ASSERT_TRUE(write(*out_of_order, 3, "def"));
    ASSERT_TRUE(write(*out_of_order, 0, "abc"));
    ASSERT_TRUE(*drive(out_of_order->complete()));
    EXPECT_EQ(client->requests_of(Op::PutObjectFromFile).back().param("checksum"), nullptr);
    EXPECT_EQ(stored("b"), "abcdef");
}

TEST_F(StagedTest, WholeFileUploadRetriesWithinItsBudget) {
    struct Case {
        std::string name;
        std::function<void()> fail;
        std::size_t attempts;
        std::vector<std::chrono::nanoseconds> pauses;
        bool ok;
    };
    // Returns a closure that arms the failure later, so a table row can be built before its
    // request exists. It captures by copy because the metadata is local to this call.
    auto client_error = [&](std::optional<std::int32_t> status, std::size_t times) {
        orvek_client::ClientErrorMetadata meta;
        meta.http_code = status;
        return [=, this] { client->fail_next(Op::PutObjectFromFile, times, orvek_client::S3RequestError::response_error(meta)); };
    };
    // The number of attempts is one more than the number of pauses. Throttling, a server error and
    // a missing status are retried; a 403 and an error from the service itself end the upload at
    // the first attempt.
    std::vector<Case> cases = {
        {"503 twice", client_error(503, 2), 3, {100ms, 200ms}, true},
        {"429 once", client_error(429, 1), 2, {100ms}, true},
        {"no status", client_error(std::nullopt, 1), 2, {100ms}, true},
        {"403", client_error(403, 1), 1, {}, false},
        {"service error",
         [this] { client->fail_next_service(Op::PutObjectFromFile, 1, oc::PutObjectError(oc::PutObjectError::QuotaExceeded)); },
         1, {}, false},
    };
    for (const auto& c : cases) {
        sleeper->delays.clear();
        client->clear_requests();
        auto r = empty("r");
        ASSERT_TRUE(write(*r, 0, "data"));
        c.fail();
        auto done = drive(r->complete());
        EXPECT_EQ(done.has_value(), c.ok) << c.name;
        EXPECT_EQ(client->count(Op::PutObjectFromFile), c.attempts) << c.name;
        EXPECT_EQ(sleeper->delays, c.pauses) << c.name;
    }
    // The two rows that fail give one line each. The budget case below also fails, so this count
    // has to be taken before it.
    EXPECT_EQ(logs->find("giving up").size(), 2u);

    // With 250 ms: one retry after 100 ms; the next pause (200 ms) no longer fits.
    sleeper->delays.clear();
    client->clear_requests();
    auto r = empty("r");
    // A second pause would bring the waiting to 100 + 200 = 300 ms, over the 250 ms allowed, so
    // the upload stops after two attempts even though five failures are armed.
    r->with_retry_budget(250ms);
    ASSERT_TRUE(write(*r, 0, "data"));
    client_error(500, 5)();
    auto done = drive(r->complete());
    ASSERT_FALSE(done);
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 2u);
    EXPECT_EQ(done.error().to_errno(), EIO);
}

TEST_F(StagedTest, StreamedUploadCompletesWithTheMetadataTheFileHasAtTheEnd) {
    auto r = empty("s");
    // The mode is set before the first write, so it is already known when the stream starts. The
    // second half of the test sets it afterwards and gets a different outcome.
    r->set_permissions({{"orvek-mode", "644"}});
    // Three and a half parts take the file well past the point where streaming begins and leave a
    // partial one at the end.
    const std::string body = pattern(3 * kPart + kPart / 2);
    for (std::size_t off = 0; off < body.size(); off += 256 * 1024)
        ASSERT_TRUE(write(*r, off, body.substr(off, 256 * 1024)));
    ASSERT_TRUE(r->has_stream());
    // Times and attributes change while the stream runs.
    r->set_timestamps(orvek_fs::metablock::UtcDateTime::from_unix(1000, 5), std::nullopt);
    r->set_xattrs({{"xattr-dXNlci5h", "dg"}});
    auto done = drive(r->complete());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(client->count(Op::StreamComplete), 1u);
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u) << "the data went up once";
    auto object = client->object("s").value();
    EXPECT_EQ(object.data.to_string(), body);
    // The time is written in nanoseconds: 1000 s is 1000000000000 ns, plus the 5 ns given above.
    EXPECT_EQ(object.user_metadata.at("orvek-mtime"), "1000000000005");
    EXPECT_EQ(object.user_metadata.at("xattr-dXNlci5h"), "dg");
    EXPECT_EQ(object.user_metadata.at("orvek-mode"), "644");
    EXPECT_EQ((*done)->result.etag, object.etag) << "the reported tag is the stored version's";

    // A mode change during the stream uploads the whole file again.
    client->clear_requests();
    auto m = empty("m");
    ASSERT_TRUE(write(*m, 0, body));
    // Unlike times and attributes, a new mode is not applied to the finished stream. The stream is
    // aborted and one whole-file upload carries the mode.
    m->set_permissions({{"orvek-mode", "600"}});
    ASSERT_TRUE(*drive(m->complete()));
    EXPECT_EQ(client->count(Op::StreamAbort), 1u);
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 1u);
    EXPECT_EQ(client->object("m")->user_metadata.at("orvek-mode"), "600");
}

TEST_F(StagedTest, AStreamedObjectKeepsTheTagItsMetadataCopyWroteThoughAnotherWriterFollows) {
    auto r = empty("s");
    const std::string body = pattern(2 * kPart + kPart / 2);
    ASSERT_TRUE(write(*r, 0, body));
    ASSERT_TRUE(r->has_stream());
    // Setting a time after the stream has started is what makes completion write the metadata copy
    // this test depends on.
    r->set_timestamps(orvek_fs::metablock::UtcDateTime::from_unix(1000, 5), std::nullopt);
    // Another writer stores an object of the same size right after the metadata copy.
    auto gate = client->pause(Op::HeadObject);
    auto completing = start(r->complete());
    // Either outcome ends the wait: a HEAD request stuck at the gate, or completion without one.
    // The second is expected, but waiting for it alone would hang if a HEAD were sent.
    run_until([&] { return gate->waiting() > 0 || completing.wait_for(0s) == std::future_status::ready; });
    // The size is the same on purpose, so comparing sizes could not reveal that the stored object
    // is now another writer's.
    const auto others = client->add_object("s", pattern(body.size(), 7));
    gate->open();
    auto done = finish(std::move(completing));
    ASSERT_TRUE(done && *done && **done);
    const auto tag = (**done)->result.etag;
    EXPECT_NE(tag, others) << "the other writer's tag is not taken for this file's bytes";
    EXPECT_EQ(client->count(Op::HeadObject), 0u);
    r.reset();
    ASSERT_TRUE(cached_eventually(ObjectId("s", tag)));
    // An entry under the other tag would serve this file's bytes as the content of the other
    // writer's version.
    EXPECT_FALSE(drive(cache->contains(ObjectId("s", others))));
    auto entry = drive(cache->open_local(ObjectId("s", tag)));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size().value_or(0), body.size());
}

TEST_F(StagedTest, AFailedUploadKeepsTheStagedBytesUntilTheRequestGoes) {
    auto r = empty("f");
    ASSERT_TRUE(write(*r, 0, "keep me"));
    orvek_client::ClientErrorMetadata meta;
    // A 403 is not retried, so a single armed failure is enough to make completion fail.
    meta.http_code = 403;
    client->fail_next(Op::PutObjectFromFile, 1, orvek_client::S3RequestError::response_error(meta));
    auto done = drive(r->complete());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), UploadError::Kind::PutRequestFailed);
    // The path is copied because the request is destroyed before the last check. Its destruction,
    // not the failed upload, removes the file.
    const auto path = r->staging_path();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_back(*r, 0, 7), "keep me");
    r.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StagedTest, AnUploadedFileBecomesACacheEntryAndItsReservationMovesWithIt) {
    make_fs(true, 16 * MiB);
    auto r = empty("c");
    ASSERT_TRUE(write(*r, 0, "cached"));
    EXPECT_EQ(r->reserved(), 6u);
    auto done = drive(r->complete());
    ASSERT_TRUE(done && *done);
    r.reset();
    // The entry may appear some time after completion returns, so the test waits for it instead of
    // looking once.
    ASSERT_TRUE(cached_eventually(ObjectId("c", (*done)->result.etag)));
    auto entry = drive(cache->open_local(ObjectId("c", (*done)->result.etag)));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size().value(), 6u);
    // The 6 bytes reserved while staging must not stay counted as staged once the cache entry
    // exists, or they would be charged twice.
    EXPECT_EQ(cache->budget()->usage().staged, 0u);
}

TEST_F(StagedTest, TheUploadCompletesBeforeItsCacheEntryIsMade) {
    // If an assertion leaves the test early, destroying the promise also makes its future ready,
    // so a waiting adoption is released rather than stuck.
    std::promise<void> gate;
    // The hook is set before make_fs() so that the file system built there has it. The future is
    // shared because a copyable callable cannot hold a move-only one.
    before_later_adoption = [held = gate.get_future().share()] { held.wait(); };
    make_fs(true, 16 * MiB);
    auto r = empty("held");
    ASSERT_TRUE(write(*r, 0, "held back"));
    const auto path = r->staging_path();
    auto done = drive(r->complete());
    ASSERT_TRUE(done && *done) << "the upload does not wait for its cache entry";
    r.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    const ObjectId id("held", (*done)->result.etag);
    EXPECT_FALSE(drive(cache->contains(id)));
    // "held back" is 9 bytes long. They are counted as in flight between the end of the upload and
    // the making of the entry, so the space cannot be given away meanwhile.
    EXPECT_EQ(cache->budget()->usage().inflight, 9u) << "the pending entry's bytes still count";

    gate.set_value();
    ASSERT_TRUE(cached_eventually(id));
    auto entry = drive(cache->open_local(id));
    ASSERT_TRUE(entry);
    std::string bytes(9, '\0');
    ASSERT_TRUE(entry->read_exact_at({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}, 0));
    EXPECT_EQ(bytes, "held back");
    EXPECT_EQ(cache->budget()->usage().staged, 0u);
}

// The local copy a writer takes beside passthrough readers: written in place, nothing of the
// object downloaded, and, when the copy may change under the upload, uploaded from a snapshot
// taken as the upload starts, whose digest the hook learns.
TEST_F(StagedTest, ALocalCopyIsWrittenInPlaceAndUploadedFromASnapshot) {
    client->add_object("k", "0123456789");
    const auto path = local.path() / "copy";
    write_file(path, "0123456789");
    auto copy = std::make_shared<orvek_base::File>(orvek_base::File::open(path, O_RDWR).value());
    auto r = drive(Core::uploader(*fs).start_staged_upload_over_local_copy(client->default_bucket(), "k", {}, copy, 10,
                                                                           false))
                 .value();
    // Two bytes at offset 2 turn "0123456789" into "01ab456789", and reading the path directly
    // shows that they went into the copy itself.
    ASSERT_TRUE(write(*r, 2, "ab"));
    EXPECT_EQ(read_file(path), "01ab456789");
    EXPECT_TRUE(get_ranges().empty());
    // A factory rather than one digest: a digest gathers state, so the request and the expected
    // value below each need a fresh one.
    const auto digest = [] { return orvek_base::checksums::StreamingDigest(orvek_base::checksums::DigestAlgorithm::XxHash128); };
    r->snapshot_when([] { return orvek_fs::upload::ReadPermit{true, nullptr}; }, digest, local.path());
    std::optional<orvek_fs::upload::UploadedSnapshot> sent;
    // Both pointers may be null, so they are tested first. The snapshot's data is copied into a
    // variable that outlives the call.
    r->on_uploaded([&](const std::string&, const oc::ETag* etag, const orvek_fs::upload::UploadedSnapshot* snapshot) {
        if (etag && snapshot) sent = *snapshot;
        return false;
    });

    auto gate = client->pause(Op::PutObjectFromFile);
    auto completing = start(r->complete());
    // Once the upload waits at the gate the snapshot has been taken. Changing the copy earlier
    // could put the new bytes into the snapshot and make the test meaningless.
    run_until([&] { return gate->waiting() > 0; });
    ASSERT_EQ(gate->waiting(), 1u);
    // The new content has the same length, so a wrong upload would show in the bytes and the
    // digest, not in the size.
    write_file(path, "changed!!!");  // under the upload, as a mapping would
    gate->open();
    auto done = finish(std::move(completing));
    ASSERT_TRUE(done && *done && **done);
    EXPECT_EQ(stored("k"), "01ab456789");
    ASSERT_TRUE(sent.has_value());
    auto expected = digest();
    expected.update(orvek_base::as_bytes(std::string("01ab456789")));
    EXPECT_EQ(sent->size, 10u);
    EXPECT_EQ(sent->digest, expected.finalize());
}

// A metadata source that records the threads it was asked on.
struct RecordingSource : orvek_fs::upload::UploadMetadataSource {
    // The source is asked on another thread while the test owns the list, so a lock guards it.
    // Both members are mutable because metadata() is const.
    mutable std::mutex mu;
    mutable std::vector<std::thread::id> callers;
    std::string debug_string() const override { return "RecordingSource"; }
    std::map<std::string, std::string> metadata() const override {
        std::lock_guard lk(mu);
        callers.push_back(std::this_thread::get_id());
        // The mode here clashes on purpose with the 644 the test sets on the request, which shows
        // whose entry wins. The session entry has no rival and must pass through.
        return {{"orvek-session", "s1"}, {"orvek-mode", "777"}};
    }
};

TEST_F(StagedTest, UploadsCarryTheMetadataSourcesEntriesAskedOffTheLoop) {
    auto source = std::make_shared<RecordingSource>();
    // The uploader borrows the file system's I/O setup, which gives it somewhere other than the
    // loop's thread to call the source.
    orvek_fs::upload::Uploader uploader(
        client, orvek_fs::upload::UploaderConfig().with_metadata_source(source).with_io(Core::uploader(*fs).io()));
    auto r = drive(uploader.start_staged_upload_empty(client->default_bucket(), "x", local.path())).value();
    r->set_permissions({{"orvek-mode", "644"}});
    ASSERT_TRUE(write(*r, 0, "data"));
    ASSERT_TRUE(*drive(r->complete()));
    auto meta = client->object("x")->user_metadata;
    EXPECT_EQ(meta.at("orvek-session"), "s1");
    EXPECT_EQ(meta.at("orvek-mode"), "644") << "the file's own mode wins";
    std::lock_guard lk(source->mu);
    // One upload asks the source once. The size is asserted first because the next line reads
    // element 0.
    ASSERT_EQ(source->callers.size(), 1u);
    EXPECT_NE(source->callers[0], std::this_thread::get_id()) << "the source may block; the loop runs here";
}

}  // namespace
}  // namespace orvek_fs_test
