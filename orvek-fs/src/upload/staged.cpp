/*
 * Keeps one writer's bytes in a private local file until they are uploaded, and starts uploading
 * them early while they arrive in order. Every write passes the same steps: fetch the original if
 * a gap would show, reserve room, write on the blocking executor, then bring the running checksum,
 * the sequential position, the size and the stream up to date. The checksum and the stream are
 * shortcuts that are dropped as soon as they no longer describe the file, because the staging file
 * itself can always be sent whole. Attributes are collected beside the bytes and merged into the
 * object's metadata when a request is built.
 */
#include "orvek_fs/upload/staged.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "blocking.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/numeric.hpp"
#include "orvek_fs/metablock/stat.hpp"
#include "upload/log_target.hpp"

namespace orvek_fs::upload {

namespace asio = boost::asio;
using orvek_base::File;
using orvek_base::log::Display;

namespace {

// Only a name already taken uses up an attempt; other errors end the loop in create_staging_file()
// at once.
constexpr int kCreateAttempts = 8;
// A sequentially written staging file is handed to the disk in steps of this many bytes, so
// that the flush before the cache adopts it does not write the whole file at close.
constexpr std::uint64_t kWritebackStep = 16ULL << 20;

// The default argument is evaluated at the call, so errno is read there and must not have been
// overwritten since the failing function returned.
std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

// SipHash-1-3 with both keys 0.
class SipHasher13 {
public:
    // Gathers bytes into a 64-bit word, lowest byte first, and compresses each full word: 01 02
    // leaves tail_ at 0x0201. How the input is split over calls makes no difference to the result.
    void write(std::span<const std::uint8_t> data) {
        for (auto b : data) {
            tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
            ++length_;
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    std::uint64_t finish() {
        // At most 7 bytes are left in tail_, so the top byte is free for the length. After 11
        // bytes, 3 are left over and the top byte is 0x0b.
        std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
        compress(b);
        v2_ ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    int ntail_ = 0;
    std::uint64_t length_ = 0;
};

// Makes the readable part of a staging name. Slashes become underscores so that the result stays a
// single path component; "a/b" and "a_b" therefore share a stem, and the hash beside it tells them
// apart.
std::string staging_stem(std::string_view key) {
    // The first 64 characters: a UTF-8 continuation byte never starts one.
    std::string stem;
    std::size_t chars = 0;
    for (char c : key) {
        bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // chars advances only on a byte that starts a character, so the continuation bytes of the
        // 64th are still copied and the loop ends at the start of the 65th.
        if (starts_char && chars++ == 64) break;
        stem.push_back(c == '/' ? '_' : c);
    }
    return stem;
}

std::uint64_t key_hash(std::string_view key) {
    SipHasher13 h;
    h.write(orvek_base::as_bytes(key));
    // A closing byte that UTF-8 text never contains: "ab" is hashed as 61 62 FF. Dropping it would
    // change every staging name.
    const std::uint8_t end = 0xFF;
    h.write({&end, 1});
    return h.finish();
}

struct Created {
    std::filesystem::path path;
    std::shared_ptr<File> file;
};

// Creates a new staging file of the writer's own: its directory first, then a name nobody
// uses, never through a symbolic link, readable by the owner only.
std::expected<Created, UploadError> create_staging_file(const std::filesystem::path& staging_dir,
                                                        const std::string& key) {
    // Serves for the directory and the log records only; the file itself gets a name with a token.
    auto probe = staging_path_for_key(staging_dir, key);
    if (probe.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(probe.parent_path(), ec);
        if (ec) {
            ORVEK_ERROR(kTarget, "failed to create staging directory",
                        {{"e", Display{ec.message()}}, {"staging_path", probe.string()}});
            return std::unexpected(UploadError::staging_io(ec));
        }
    }
    std::error_code last;
    for (int i = 0; i < kCreateAttempts; ++i) {
        auto path = unique_staging_path(staging_dir, key, next_staging_token());
        // O_EXCL makes the call fail on an existing name instead of opening it, so a file that
        // opens here belongs to this writer alone.
        auto f = File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (f) return Created{std::move(path), std::make_shared<File>(std::move(*f))};
        last = f.error();
        // A new token helps only against a taken name. A full disk or a missing permission would
        // fail the same way again.
        if (last != std::errc::file_exists) {
            ORVEK_ERROR(kTarget, "failed to create staging file",
                        {{"e", Display{last.message()}}, {"staging_path", path.string()}});
            return std::unexpected(UploadError::staging_io(last));
        }
    }
    // All attempts met taken names, and last holds the error of the final one.
    ORVEK_ERROR(kTarget, "failed to create staging file",
                {{"e", Display{last.message()}}, {"staging_path", probe.string()}});
    return std::unexpected(UploadError::staging_io(last));
}

using orvek_base::sat_add;

}  // namespace

// Gives a token that does not repeat within the process until the 64-bit counter wraps: the
// multiplier is odd and each mixing step can be undone, so different counts give different
// results. The random seed and the process id keep the tokens of separate processes apart.
std::uint64_t next_staging_token() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid());
    }();
    static std::atomic<std::uint64_t> counter{0};
    // splitmix64 of the seed and a counter
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The same key always gives the same path here, while unique_staging_path() adds a token so that
// several writers of one key do not share a file.
std::filesystem::path staging_path_for_key(const std::filesystem::path& staging_dir, std::string_view key) {
    return staging_dir / fmt::format("{}_{:016x}.staging", staging_stem(key), key_hash(key));
}

std::filesystem::path unique_staging_path(const std::filesystem::path& staging_dir, std::string_view key,
                                          std::uint64_t token) {
    return staging_dir / fmt::format("{}_{:016x}.{:016x}.staging", staging_stem(key), key_hash(key), token);
}

StagedUploadRequest::StagedUploadRequest(StagingContext ctx, std::string bucket, std::string key,
                                         std::filesystem::path staging_path, std::shared_ptr<File> file)
    : ctx_(std::move(ctx)), staging_path_(std::move(staging_path)), staging_file_(std::move(file)),
      bucket_(std::move(bucket)), key_(std::make_shared<metablock::KeyCell>(std::move(key))) {
    // A running checksum is kept for Crc32c only. With another algorithm, or none, crc_ stays
    // empty and build_put_params() passes no checksum along.
    if (ctx_.default_checksum_algorithm && ctx_.default_checksum_algorithm->kind == oc::ChecksumAlgorithm::Kind::Crc32c)
        crc_.emplace();
}

StagedUploadRequest::~StagedUploadRequest() {
    // Nothing is lost here that anyone still needs: a completed upload removed the name
    // already, and a discarded request's bytes are wanted by nobody.
    if (named_) ::unlink(staging_path_.c_str());
    // Room still reserved is given back here, whichever way the request ended.
    release_reservation_on_drop();
}

void StagedUploadRequest::release_reservation_on_drop() noexcept {
    if (ctx_.object_cache && reserved_ > 0) ctx_.object_cache->release_staging(reserved_);
    // Zeroed so that a second call releases nothing.
    reserved_ = 0;
}

UploadTask<std::unique_ptr<StagedUploadRequest>> StagedUploadRequest::new_empty(StagingContext ctx,
                                                                                 std::string bucket, std::string key,
                                                                                 std::filesystem::path staging_dir) {
    // Capturing by reference is enough because the parameters live in the coroutine frame, which
    // stays suspended until the job has returned. They are moved from only afterwards.
    auto job = [&] { return create_staging_file(staging_dir, key); };
    auto created = co_await run_blocking(ctx.io.executor, std::move(job));
    if (!created) co_return std::unexpected(std::move(created.error()));
    ORVEK_DEBUG(kTarget, "created empty staging file", {{"key", key}, {"staging_path", created->path.string()}});
    auto r = std::make_unique<StagedUploadRequest>(std::move(ctx), std::move(bucket), std::move(key),
                                                   std::move(created->path), std::move(created->file));
    // A new file that is never written has no dirty bytes; without this flag complete() would skip
    // it and the empty object would not appear.
    r->must_persist_ = true;
    co_return r;
}

UploadTask<std::unique_ptr<StagedUploadRequest>> StagedUploadRequest::new_deferred_from_existing(
    StagingContext ctx, std::string bucket, std::string key, std::filesystem::path staging_dir,
    std::uint64_t existing_size, std::optional<oc::ETag> etag) {
    auto job = [&] { return create_staging_file(staging_dir, key); };
    auto created = co_await run_blocking(ctx.io.executor, std::move(job));
    if (!created) co_return std::unexpected(std::move(created.error()));
    ORVEK_DEBUG(kTarget, "deferred staging: opened existing object for overwrite without downloading",
                {{"key", key}, {"existing_size", existing_size}});
    auto r = std::make_unique<StagedUploadRequest>(std::move(ctx), std::move(bucket), std::move(key),
                                                   std::move(created->path), std::move(created->file));
    // The size is the object's although the staging file is still empty. deferred_ records how far
    // from 0 the local bytes reach, so 0 means that nothing of the object has been replaced yet.
    r->size_ = existing_size;
    r->deferred_ = DeferredOriginal{existing_size, 0};
    r->original_etag_ = std::move(etag);
    co_return r;
}

UploadTask<std::unique_ptr<StagedUploadRequest>> StagedUploadRequest::over_local_copy(
    StagingContext ctx, std::string bucket, std::string key, std::filesystem::path staging_path,
    std::shared_ptr<File> file, std::uint64_t size, bool truncate) {
    ORVEK_DEBUG(kTarget, "writing the local copy in place", {{"key", key}, {"size", size}, {"truncate", truncate}});
    // Has to be worked out before staging_path is moved from. An empty path means there is no name
    // to remove later.
    const bool named = !staging_path.empty();
    auto r = std::make_unique<StagedUploadRequest>(std::move(ctx), std::move(bucket), std::move(key),
                                                   std::move(staging_path), std::move(file));
    r->named_ = named;
    if (truncate) {
        // Cutting to 0 makes the file like a new one: the checksum and the sequential position
        // start again from the beginning.
        if (auto cut = co_await r->truncate(0); !cut) co_return std::unexpected(std::move(cut.error()));
        r->must_persist_ = true;
        co_return r;
    }
    // Neither dirty_ nor must_persist_ is set on this path, so opening the copy without writing
    // gives complete() no reason to upload it.
    r->size_ = size;
    // Bytes it did not write: neither a sequential stream nor a running checksum covers them.
    r->seq_end_.reset();
    r->crc_.reset();
    // The bytes were the cache's; from now on they count as staged.
    if (auto held = co_await r->grow_reservation(size); !held)
        ORVEK_DEBUG(kTarget, "no room to count a local copy as staged; writing it all the same", {{"key", r->key_snapshot()}});
    co_return r;
}

// The bytes stay the caller's and must remain valid until the task has finished, since the write
// job reads them through the span. With no owned buffer, nothing is offered to a running stream.
UploadTask<std::size_t> StagedUploadRequest::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    return write_kept(offset, data, orvek_base::Bytes());
}

UploadTask<std::size_t> StagedUploadRequest::write(std::uint64_t offset, orvek_base::Bytes data) {
    // Taken before data is moved; it has to keep pointing at the bytes that the moved buffer
    // carries.
    const auto span = data.span();
    return write_kept(offset, span, std::move(data));
}

UploadTask<std::size_t> StagedUploadRequest::write_kept(std::uint64_t offset, std::span<const std::uint8_t> data,
                                                        orvek_base::Bytes kept) {
    // Saturates instead of wrapping: a wrapped end would be a small number and would reserve too
    // little room.
    const std::uint64_t end = sat_add(offset, data.size());
    // A write that starts at or below the mark leaves no gap. With a 100-byte object and 10 bytes
    // owned, a write at 10 goes straight on, while one at 50 needs bytes 10 to 49 of the original
    // first.
    if (deferred_ && offset > deferred_->owned_hwm) {
        if (auto r = co_await materialize(); !r) co_return std::unexpected(std::move(r.error()));
    }
    // Room is reserved before a byte is written, so a reached size cap fails the write and leaves
    // the file as it was.
    if (auto r = co_await grow_reservation(end); !r) co_return std::unexpected(std::move(r.error()));

    // The checksum follows the bytes only while they arrive in order from 0.
    orvek_base::checksums::Crc32cHasher* crc = crc_ && offset == crc_offset_ ? &*crc_ : nullptr;
    // The job holds its own reference, which keeps the descriptor open for as long as it runs.
    auto file = staging_file_;
    auto job = [file, data, offset, crc] {
        auto r = file->write_all_at(data, offset);
        // Updated only after the write succeeded. On failure crc_offset_ does not move either, so
        // the two still agree.
        if (r && crc) crc->update(data);
        return r;
    };
    auto written = co_await run_blocking(ctx_.io.executor, std::move(job));
    if (!written) co_return std::unexpected(UploadError::staging_io(written.error()));
    dirty_ = true;

    // A write elsewhere may change bytes already hashed, so the checksum is given up; truncate(0)
    // is what starts a new one.
    if (crc_) {
        if (crc) crc_offset_ += data.size();
        else crc_.reset();
    }
    if (seq_end_ && offset == *seq_end_ && end >= writeback_from_ + kWritebackStep) {
        // Only starts the write-out, beside the writes; errors are left to the flush that
        // waits for it.
        const std::uint64_t from = writeback_from_;
        // Rounded down to a whole step. A stream reaching 20 MiB starts the write-out of 0 to 16
        // MiB, and the next begins once 32 MiB is reached.
        writeback_from_ = end - end % kWritebackStep;
        boost::asio::post(ctx_.io.executor, [file, from, len = writeback_from_ - from] {
            (void)::sync_file_range(file->fd(), static_cast<off64_t>(from), static_cast<off64_t>(len),
                                    SYNC_FILE_RANGE_WRITE);
        });
    }
    if (seq_end_) {
        // Still compared with the old position, which moves only here. The buffer is offered
        // before advance_stream() extends the request over the same bytes; the write that first
        // starts a stream finds none to offer to.
        if (offset == *seq_end_) {
            seq_end_ = end;
            if (stream_ && !kept.empty()) stream_->request->offer(offset, std::move(kept));
        } else {
            // Overwritten bytes may already have been sent, and a gap cannot be streamed, so the
            // stream ends here and the whole file goes up at completion.
            seq_end_.reset();
            if (stream_) drop_stream(true);
        }
    }
    // Overwriting inside the file must not shrink it.
    size_ = std::max(size_, end);
    if (deferred_ && end > deferred_->owned_hwm) deferred_->owned_hwm = end;
    // Comes last because it reads the sequential position just updated.
    co_await advance_stream();
    ORVEK_TRACE(kTarget, "staged write", {{"offset", offset}, {"len", data.size()}, {"size", size_}});
    co_return data.size();
}

// For bytes changed without passing through write(): nothing that was computed or sent along the
// way describes them any more, so completion has to read the file afresh.
asio::awaitable<void> StagedUploadRequest::note_changed_in_place() {
    dirty_ = true;
    crc_.reset();
    seq_end_.reset();
    if (stream_) {
        // Moved out first, so that stream_ is already empty while the abort is awaited.
        auto stream = std::move(*stream_);
        stream_.reset();
        co_await stream.request->abort();
    }
}

void StagedUploadRequest::drop_stream(bool log_non_sequential) {
    if (log_non_sequential)
        ORVEK_DEBUG(kTarget, "non-sequential write; streaming upload dropped", {{"key", key_snapshot()}});
    // An unfinished upload that is dropped is abandoned by the client.
    stream_.reset();
}

// Starts the streaming upload once a full part is there and tells it how far the file has grown.
// It returns no error on purpose: a failure only disables streaming for this request, and
// complete() sends the whole file instead.
asio::awaitable<void> StagedUploadRequest::advance_stream() {
    if (stream_disabled_ || !seq_end_) co_return;
    const std::uint64_t durable = *seq_end_;
    if (!stream_) {
        // Less than a part is not worth a stream: with a part size of 8 MiB, a file of 3 MiB goes
        // up in a single PUT at completion.
        if (durable < ctx_.client->write_part_size()) co_return;
        auto key = key_snapshot();
        auto params = build_stream_params();
        auto cloned = staging_file_->duplicate();
        if (!cloned) {
            ORVEK_DEBUG(kTarget, "staging fd clone failed; streaming disabled for this handle",
                        {{"e", Display{cloned.error().message()}}});
            stream_disabled_ = true;
            co_return;
        }
        auto dup = std::make_shared<File>(std::move(*cloned));
        // Copied before params is moved away; update_streamed_metadata() compares it with the
        // metadata wanted at the end.
        auto metadata = params.object_metadata;
        std::optional<std::string> content_type;
        if (kept_.content_type_known) content_type = kept_.content_type;
        auto started = co_await ctx_.client->put_object_from_file_streaming(bucket_, key, std::move(params),
                                                                            ctx_.default_checksum_algorithm, dup);
        if (!started) {
            ORVEK_DEBUG(kTarget, "streaming upload setup failed; falling back to close-time upload",
                        {{"e", Display{orvek_base::chain_string(started.error())}}});
            stream_disabled_ = true;
            co_return;
        }
        // The key and permissions are those the stream began with; complete() finishes it only if
        // both still hold.
        stream_ = StreamState{std::move(*started), std::move(key), permissions_, std::move(metadata), std::move(content_type)};
    }
    // The end is an absolute offset, not an increment. This also runs right after the start, to
    // announce the bytes already written.
    auto extended = co_await stream_->request->extend(durable);
    if (!extended) {
        ORVEK_DEBUG(kTarget, "streaming extend failed; falling back to close-time upload",
                    {{"e", Display{orvek_base::chain_string(extended.error())}}});
        stream_.reset();
        // Without this, each later write would try to start a stream again.
        stream_disabled_ = true;
    }
}

UploadTask<void> StagedUploadRequest::truncate(std::uint64_t new_size) {
    // The original is needed only if bytes of it that were not replaced would stay. With 100 bytes
    // in the object and 10 owned, a cut to 50 needs bytes 10 to 49, and a cut to 5 needs none.
    if (deferred_ && new_size > deferred_->owned_hwm && deferred_->owned_hwm < deferred_->existing_size) {
        if (auto r = co_await materialize(); !r) co_return std::unexpected(std::move(r.error()));
    }
    // Room is taken before the file grows and given back only after it has been cut, so the count
    // does not fall below what is on disk.
    if (auto r = co_await grow_reservation(new_size); !r) co_return std::unexpected(std::move(r.error()));
    if (new_size > static_cast<std::uint64_t>(LLONG_MAX)) co_return std::unexpected(UploadError::staging_io(errno_code(EFBIG)));
    auto file = staging_file_;
    auto job = [file, new_size] { return file->set_len(new_size); };
    auto cut = co_await run_blocking(ctx_.io.executor, std::move(job));
    if (!cut) co_return std::unexpected(UploadError::staging_io(cut.error()));
    shrink_reservation(new_size);
    // Otherwise bytes rewritten below the old mark would wait for their write-out until the file
    // had grown past that mark again.
    writeback_from_ = std::min(writeback_from_, new_size);
    // The staging file now holds the full content at its new length, so nothing of the object is
    // outstanding.
    deferred_.reset();
    stream_.reset();
    if (new_size == 0) {
        crc_.reset();
        if (ctx_.default_checksum_algorithm &&
            ctx_.default_checksum_algorithm->kind == oc::ChecksumAlgorithm::Kind::Crc32c)
            crc_.emplace();
        crc_offset_ = 0;
        seq_end_ = 0;
    } else {
        // The hasher covers exactly the bytes from 0 to crc_offset_. After 100 hashed bytes, a
        // truncate to 100 keeps it and one to 60 drops it.
        if (new_size != crc_offset_) crc_.reset();
        // The file stays sequential only if its new end is the place where the next in-order write
        // would begin.
        if (seq_end_ != new_size) seq_end_.reset();
    }
    size_ = new_size;
    dirty_ = true;
    ORVEK_DEBUG(kTarget, "staged truncate", {{"new_size", new_size}, {"key", key_snapshot()}});
    co_return UploadResult<void>{};
}

UploadTask<void> StagedUploadRequest::sync_staging() {
    synced_ = true;
    auto file = staging_file_;
    auto job = [file] { return file->sync_data(); };
    auto r = co_await run_blocking(ctx_.io.executor, std::move(job));
    if (!r) co_return std::unexpected(UploadError::staging_io(r.error()));
    co_return UploadResult<void>{};
}

void StagedUploadRequest::shrink_reservation(std::uint64_t new_size) {
    // Only ever lowers the count: 100 reserved and a new size of 40 release 60, while a larger
    // size changes nothing.
    if (reserved_ <= new_size) return;
    if (ctx_.object_cache) ctx_.object_cache->release_staging(reserved_ - new_size);
    reserved_ = new_size;
}

namespace {

// The keys a file's attributes write, as they are now.
Metadata attribute_metadata(const metablock::InodeStat& stat) {
    Metadata m = stat.permissions_to_metadata();
    // merge() leaves keys that are already present alone, so on a clash the permissions win over
    // the extended attributes, and those over the times.
    m.merge(stat.xattrs_to_metadata());
    m.merge(stat.times_to_metadata());
    return m;
}

}  // namespace

KeptMetadata KeptMetadata::of(const metablock::InodeStat& stat) {
    KeptMetadata k;
    // Without a tag there is no known version to rewrite: settle_kept() then asks the store
    // nothing, and complete() does not take the metadata-only path.
    if (stat.etag) k.etag = oc::ETag::from_str(*stat.etag);
    k.other = stat.other_metadata();
    k.content_type = stat.content_type;
    k.content_type_known = stat.content_type_known;
    return k;
}

// Sets the baseline that update_attributes() later compares with, so it belongs at opening.
void StagedUploadRequest::take_attributes(const metablock::InodeStat& stat) {
    permissions_ = stat.permissions_to_metadata();
    xattr_metadata_ = stat.xattrs_to_metadata();
    kept_ = KeptMetadata::of(stat);
    opened_attributes_ = attribute_metadata(stat);
}

void StagedUploadRequest::update_attributes(const metablock::InodeStat& stat) {
    permissions_ = stat.permissions_to_metadata();
    set_timestamps(stat.mtime, stat.atime);
    xattr_metadata_ = stat.xattrs_to_metadata();
    kept_ = KeptMetadata::of(stat);
    // Compared with the state at opening, not with the last call: a mode changed from 644 to 600
    // and back counts as unchanged. Without a baseline the flag is left as it is.
    if (opened_attributes_) attributes_changed_ = attribute_metadata(stat) != *opened_attributes_;
}

void StagedUploadRequest::add_content_type(oc::Headers& headers) const {
    // A type that is not known is left out, not sent as empty, and the store's default then
    // applies.
    if (kept_.content_type_known && kept_.content_type) headers.emplace_back("content-type", *kept_.content_type);
}

// The order decides who wins, as later groups overwrite earlier ones: kept metadata, extended
// attributes, extra metadata, permissions, then times.
void StagedUploadRequest::insert_posix_metadata(Metadata& metadata) const {
    // The session stamp of the version rewritten is not this upload's: the extra metadata
    // gives this one's, if any.
    for (const auto& [k, v] : kept_.other)
        if (k != metablock::stat::kSessionIdKey) metadata.insert_or_assign(k, v);
    for (const auto& [k, v] : xattr_metadata_) metadata.insert_or_assign(k, v);
    for (const auto& [k, v] : extra_metadata_) metadata.insert_or_assign(k, v);
    for (const auto& [k, v] : permissions_) metadata.insert_or_assign(k, v);
    insert_times(metadata);
}

// Writes only the times that are set. The other would be the default of the temporary stat and
// must not overwrite what the metadata holds.
void StagedUploadRequest::insert_times(Metadata& metadata) const {
    if (mtime_ || atime_) {
        // The one stored form of a time: its signed nanoseconds since the epoch.
        metablock::InodeStat times;
        if (mtime_) times.mtime = *mtime_;
        if (atime_) times.atime = *atime_;
        auto stored = times.times_to_metadata();
        if (mtime_) metadata.insert_or_assign(std::string(metablock::stat::kMtimeKey), stored[std::string(metablock::stat::kMtimeKey)]);
        if (atime_) metadata.insert_or_assign(std::string(metablock::stat::kAtimeKey), stored[std::string(metablock::stat::kAtimeKey)]);
    }
}

// Carries no checksum, since the stream begins before the content is complete, and it leaves crc_
// in place for a later whole upload.
oc::PutObjectSingleParams StagedUploadRequest::build_stream_params() const {
    oc::PutObjectSingleParams params;
    params.storage_class = ctx_.storage_class;
    insert_posix_metadata(params.object_metadata);
    add_content_type(params.custom_headers);
    return params;
}

oc::PutObjectSingleParams StagedUploadRequest::build_put_params() {
    oc::PutObjectSingleParams params;
    params.storage_class = ctx_.storage_class;
    // Uses the hasher up, so a second call returns parameters without a checksum.
    auto crc = std::exchange(crc_, std::nullopt);
    // The checksum is valid only if it saw the whole file. A hasher that has covered 10 bytes of a
    // 100-byte file is dropped.
    if (crc && crc_offset_ == size_) params.checksum = oc::UploadChecksum(crc->finalize());
    insert_posix_metadata(params.object_metadata);
    add_content_type(params.custom_headers);
    return params;
}

asio::awaitable<void> StagedUploadRequest::cleanup() {
    if (!named_) co_return;
    // Cleared before the wait, so that neither another call nor the destructor removes the name
    // again.
    named_ = false;
    auto path = staging_path_;
    auto job = [path] {
        std::error_code ec;
        // remove() reports a missing file as false without an error; it is turned into one here so
        // that the warning below appears. A failed removal does not fail the upload.
        if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return ec;
    };
    auto removed = co_await run_blocking(ctx_.io.executor, std::move(job));
    if (removed)
        ORVEK_WARN(kTarget, "failed to remove staging file", {{"e", Display{removed.message()}}, {"path", path.string()}});
}

}  // namespace orvek_fs::upload
