/*
 * Keeps buckets and objects in one mutex-guarded State, which the client shares with the GET
 * bodies and uploads it hands out. An operation builds a FakeRequest and awaits enter, which logs
 * it, holds it at a gate, applies latency and may return a planned fault; after that it takes the
 * mutex, checks its conditions and reads or changes the maps. A GET body serves a snapshot taken
 * when the GET was answered, while an upload gathers bytes on its own and touches the store in
 * complete(). The mutex is released before a coroutine suspends, since a coroutine may resume on
 * another thread and a std::mutex must be unlocked by the thread that locked it. Steering calls
 * leave counters, queues and gates in State, so they must come before the step they are to affect.
 */
#include "orvek_testing/fake_object_client.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvek_base/async/mutex.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_client/object_client/etag_match.hpp"

namespace orvek_testing {

namespace asio = boost::asio;
namespace cs = orvek_base::checksums;
using oc::ObjectClientError;

// ---- Names and small helpers -----------------------------------------------------------------

std::string_view operation_name(FakeOperation op) noexcept {
    // The table is indexed by the enumerator's value, so it must keep the order of FakeOperation:
    // GetObject is the ninth enumerator, has value 8 and finds "get_object" at kNames[8]. An
    // operation inserted in the enum needs its name inserted at the same position here.
    static constexpr std::string_view kNames[] = {
        "delete_object",          "list_object_annotations", "get_object_annotation",
        "put_object_annotation",  "delete_object_annotation", "delete_object_with_headers",
        "get_bucket_capacity",    "copy_object",              "get_object",
        "list_objects",           "list_objects_with_metadata", "head_object",
        "put_object",             "put_object_overwrite",     "put_object_append",
        "put_object_single",      "put_object_from_file",     "put_object_from_file_streaming",
        "get_object_attributes",  "rename_object",            "acquire_lock",
        "refresh_lock",           "release_lock",             "get_object_body",
        "put_object_write",       "put_object_complete",      "stream_extend",
        "stream_complete",        "stream_abort",
    };
    return kNames[static_cast<int>(op)];
}

// Linear search that returns the first match. The pointer goes into this request's params, so the
// request must outlive it: keep the vector returned by requests() in a variable before asking for
// a parameter.
const std::string* FakeRequest::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return &v;
    return nullptr;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Error details kept in one place so that the answers which carry metadata agree on status and
// code. The GET path attaches them to its service errors, and the annotation checks use the bucket
// one as a client error.
const orvek_client::ClientErrorMetadata kNoSuchBucket{404, "NoSuchBucket", "The specified bucket does not exist"};
const orvek_client::ClientErrorMetadata kNoSuchKey{404, "NoSuchKey", "The specified key does not exist."};
const orvek_client::ClientErrorMetadata kPrecondition{412, "PreconditionFailed",
                                                       "At least one of the pre-conditions you specified did not hold"};

oc::DateTime now_datetime() { return orvek_base::time_fmt::to_nanos(orvek_base::wall_now()); }

std::string quoted(const cs::Md5& digest) { return "\"" + cs::hex_encode(digest) + "\""; }
std::string quoted_md5(std::span<const std::uint8_t> data) { return quoted(cs::md5(data)); }

// Sizes of the parts a multipart upload of `total` bytes sends.
std::vector<std::size_t> part_sizes(std::size_t total, std::size_t part_size) {
    // With 20 MiB and parts of 8 MiB this gives 8, 8 and 4 MiB. A total of zero gives an empty
    // list, which etag_for treats like a single request. part_size must be above zero, or the loop
    // would not advance.
    std::vector<std::size_t> out;
    for (std::size_t off = 0; off < total; off += part_size) out.push_back(std::min(part_size, total - off));
    return out;
}

// The tag a store gives an object: quoted MD5 for one request, MD5 of the part MD5s with the
// part count for a multipart upload.
oc::ETag multipart_etag(const std::vector<cs::Md5>& part_digests) {
    // The raw digests are joined, not their hex text: three parts give 3 * 16 = 48 bytes, whose
    // MD5 is written in hex and followed by "-3". The order of the digests must be the order of
    // the parts.
    std::vector<std::uint8_t> digests;
    for (const auto& d : part_digests) digests.insert(digests.end(), d.begin(), d.end());
    return oc::ETag::from_str("\"" + cs::hex_encode(cs::md5(digests)) + "-" + std::to_string(part_digests.size()) + "\"");
}

oc::ETag etag_for(const Bytes& data, const std::vector<std::size_t>& parts) {
    // Zero or one part means the object went up in one request and gets the plain MD5 of its
    // bytes. The lengths in parts must add up to no more than the data, since they are used to cut
    // it into consecutive slices.
    if (parts.size() <= 1) return oc::ETag::from_str(quoted_md5(data.span()));
    std::vector<cs::Md5> digests;
    std::size_t off = 0;
    for (auto len : parts) {
        digests.push_back(cs::md5(data.span().subspan(off, len)));
        off += len;
    }
    return multipart_etag(digests);
}

// Gives the error for a key that cannot be sent, or nothing when the key will do. The limit counts
// bytes, not characters: 1024 pass and 1025 are refused. Operations call it after enter, so a
// refused key is still logged and can use up a planned fault.
std::optional<S3RequestError> invalid_key(const std::string& key) {
    if (key.empty()) return S3RequestError::construction_failure("object name cannot be empty");
    if (key.size() > 1024) return S3RequestError::construction_failure("object name cannot be longer than 1024 bytes");
    return std::nullopt;
}

// Annotation names of 1 to 512 bytes and payloads of 1 byte to 1 MiB; others are refused
// before any request.
std::optional<S3RequestError> invalid_annotation(const std::string& name, const Bytes* payload = nullptr) {
    if (name.empty() || name.size() > 512) return S3RequestError::construction_failure("invalid annotation name");
    // A null payload means the operation carries none, as when reading or deleting an annotation,
    // and then the name alone is checked.
    if (payload && (payload->empty() || payload->size() > 1024 * 1024))
        return S3RequestError::construction_failure("annotation payload must be 1 byte to 1 MiB");
    return std::nullopt;
}

// Each pair becomes its own parameter with a prefixed name, so a test asks for
// param("metadata.owner") to see the value sent for the key "owner".
void add_metadata_params(Params& p, const oc::Metadata& md) {
    for (const auto& [k, v] : md) p.emplace_back("metadata." + k, v);
}
void add_header_params(Params& p, const oc::Headers& h) {
    for (const auto& [k, v] : h) p.emplace_back("header." + k, v);
}

std::string checksum_algorithm_name(const oc::ChecksumAlgorithm& a) {
    switch (a.kind) {
        case oc::ChecksumAlgorithm::Kind::Crc64nvme: return "CRC64NVME";
        case oc::ChecksumAlgorithm::Kind::Crc32c: return "CRC32C";
        case oc::ChecksumAlgorithm::Kind::Crc32: return "CRC32";
        case oc::ChecksumAlgorithm::Kind::Sha1: return "SHA1";
        case oc::ChecksumAlgorithm::Kind::Sha256: return "SHA256";
        // An algorithm outside the known kinds carries its own name, which goes to the request log
        // unchanged.
        case oc::ChecksumAlgorithm::Kind::Unknown: return a.unknown;
    }
    return {};
}

// The checksum of `data` in the algorithm of `c`, compared with `c`.
bool checksum_matches(const oc::UploadChecksum& c, std::span<const std::uint8_t> data) {
    // The alternative held by the variant selects the algorithm at compile time, so the digest
    // computed always has the type it is compared with. The last branch takes whatever the earlier
    // ones did not, so a further alternative needs its own branch before it.
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, cs::Crc64nvme>) return cs::crc64nvme(data) == v;
            else if constexpr (std::is_same_v<T, cs::Crc32c>) return cs::crc32c(data) == v;
            else if constexpr (std::is_same_v<T, cs::Crc32>) return cs::crc32(data) == v;
            else if constexpr (std::is_same_v<T, cs::Sha1>) return cs::sha1(data) == v;
            else return cs::sha256(data) == v;
        },
        c);
}

// The entity tag is the quoted MD5 of the payload alone and does not depend on the object's bytes,
// so changing an annotation leaves the object's tag as it was.
struct Annotation {
    Bytes payload;
    std::string etag;
    oc::SystemTime last_modified;
};

// Annotations sit beside the object and not inside it. Replacing obj therefore keeps them, while
// moving or erasing the whole entry takes them along.
struct Stored {
    FakeObject obj;
    std::map<std::string, Annotation> annotations;
};

// One client's hold on a key. It counts until expiry passes on the monotonic clock; live_holders
// then drops it the next time the key's locks are looked at.
struct LockHolder {
    oc::LockMode mode;
    std::string owner;
    orvek_base::MonoTime expiry;
};

struct BucketData {
    // An ordered map, because listings and recursive renames walk a prefix as one contiguous run
    // of keys starting at lower_bound.
    std::map<std::string, Stored> objects;
    std::optional<oc::BucketCapacity> capacity;
    // Kept apart from objects, so a lock can be taken on a key that holds no object, and deleting
    // or renaming an object does not touch the locks.
    std::map<std::string, std::map<std::string, LockHolder>> locks;  // key -> uid -> holder
};

// One planned failure with the number of uses left, which is above zero while it is queued. If
// client is set it is the error given; otherwise service holds the error value of the operation's
// own type.
struct Fault {
    std::size_t times;
    std::optional<S3RequestError> client;
    std::any service;
};

struct BodyPartFault {
    std::size_t times;
    FakeBodyPartFault fault;
};

struct Truncation {
    std::size_t times;
    std::uint64_t after_bytes;
};

struct CopyRetag {
    std::size_t times;
    oc::ETag etag;
    bool answered;
};

}  // namespace

// ---- Gate ------------------------------------------------------------------------------------

struct FakeGate::Impl {
    // A reader-writer lock serves as the gate: closed means a write guard is held, and each
    // passing call asks for a read guard. Releasing the write guard lets all waiting readers
    // through together, and later ones find it free.
    orvek_base::async::AsyncRwLock lock;
    std::mutex mu;
    // Holds the write guard while the gate is closed and is empty once it is open. It is guarded
    // by mu, and being declared after lock it is destroyed before it.
    std::optional<orvek_base::async::AsyncRwLock::WriteGuard> closed;
    std::atomic<std::size_t> waiting{0};
};

// Nobody else can hold a lock that was just made, so trying for the write guard is enough and a
// new gate starts closed.
FakeGate::FakeGate() : impl_(std::make_shared<Impl>()) { impl_->closed = impl_->lock.try_write(); }
FakeGate::~FakeGate() = default;

void FakeGate::open() {
    // The guard is moved out under mu but released when g goes out of scope, after mu is unlocked,
    // so the waiters are not let on while mu is held. A second open() finds nothing to move and
    // has no effect.
    std::optional<orvek_base::async::AsyncRwLock::WriteGuard> g;
    {
        std::lock_guard lk(impl_->mu);
        g = std::move(impl_->closed);
        impl_->closed.reset();
    }
}

bool FakeGate::is_open() const {
    std::lock_guard lk(impl_->mu);
    return !impl_->closed;
}

std::size_t FakeGate::waiting() const { return impl_->waiting.load(); }

asio::awaitable<void> FakeGate::pass() {
    // A copy of the shared pointer keeps the lock and the counter alive while this coroutine is
    // suspended, even if the FakeGate object is destroyed meanwhile.
    auto impl = impl_;
    // Counting through an object lowers the number again even when the waiting coroutine is
    // destroyed before the gate opens. A test can thus poll waiting() until a call has arrived and
    // then open the gate.
    struct Count {
        std::atomic<std::size_t>& n;
        explicit Count(std::atomic<std::size_t>& c) : n(c) { ++n; }
        ~Count() { --n; }
    } count(impl->waiting);
    // Suspends while the gate's write guard is held. The read guard is dropped on return, since
    // passing is all that matters, and it goes before the counter does because locals are
    // destroyed in reverse order.
    auto g = co_await impl->lock.read();
}

// ---- State -----------------------------------------------------------------------------------

struct FakeObjectClient::State {
    // Set by the client's constructor and not changed afterwards, which is why the code reads it
    // without taking mu.
    FakeObjectClientConfig config;
    // Guards everything below. Pointers and references obtained from bucket(), find() or the maps
    // are to be used only while it is held, since another call may erase or move the entry as soon
    // as it is free.
    mutable std::mutex mu;
    std::map<std::string, BucketData> buckets;
    std::vector<FakeRequest> log;
    std::map<FakeOperation, std::deque<Fault>> faults;
    // An opened gate stays here and lets calls straight through, so pausing an operation again
    // means putting a new gate in its place.
    std::map<FakeOperation, std::shared_ptr<FakeGate>> gates;
    std::map<std::uint64_t, std::shared_ptr<FakeGate>> body_gates;  // by the offset of a body part
    // One counter for both kinds of listing: whichever listing comes next uses up an empty page.
    std::size_t empty_pages = 0;
    // Holds what is switched off, so an empty set means that the store has all its extensions.
    std::set<FakeExtension> unsupported;
    // Raised when a file stream sends its first part and lowered once, by whichever of completion,
    // abort or destruction ends that upload.
    std::size_t active_multipart = 0;
    std::map<FakeOperation, std::chrono::nanoseconds> latency;
    std::deque<BodyPartFault> body_part_faults;
    std::deque<Truncation> truncations;
    std::deque<CopyRetag> copy_retags;
    // Part requests of all live GET bodies together, so the peak in get_stats covers concurrent
    // GETs as well. A part counts only when GetObjectBody has a latency, because without one the
    // request takes no time.
    std::size_t parts_in_flight = 0;
    FakeGetStats get_stats;

    std::chrono::nanoseconds latency_of(FakeOperation op) const {
        auto it = latency.find(op);
        return it == latency.end() ? std::chrono::nanoseconds(0) : it->second;
    }
    // Takes one use of the first fault of `faults`, if any.
    template <typename F>
    static std::optional<F> take(std::deque<F>& faults) {
        // The entry is returned as it was before this use. With times 2, the first call leaves 1
        // and the second removes the entry, so queued plans are served in the order they were
        // added. times must be above zero, or the decrement would wrap round; the methods that
        // fill these queues drop a count of zero.
        if (faults.empty()) return std::nullopt;
        auto f = faults.front();
        if (--faults.front().times == 0) faults.pop_front();
        return f;
    }

    bool supports(FakeExtension e) const { return !unsupported.contains(e); }

    std::size_t chunk_size() const { return config.get_chunk_size ? config.get_chunk_size : config.read_part_size; }

    BucketData* bucket(const std::string& name) {
        auto it = buckets.find(name);
        return it == buckets.end() ? nullptr : &it->second;
    }
    // Null covers both a missing bucket and a missing key. Callers that must tell the two apart
    // ask bucket() first.
    Stored* find(const std::string& b, const std::string& key) {
        auto* bd = bucket(b);
        if (!bd) return nullptr;
        auto it = bd->objects.find(key);
        return it == bd->objects.end() ? nullptr : &it->second;
    }

    // Writes a new version; annotations stay with the key.
    oc::ETag store(BucketData& bd, const std::string& key, Bytes data, const std::vector<std::size_t>& parts,
                   oc::Metadata metadata, std::optional<std::string> storage_class, bool with_crc32c) {
        // The tag and the checksum are worked out before data is moved into store_digested below.
        // The caller must hold mu, so hashing a large object keeps other calls waiting.
        auto etag = etag_for(data, parts);
        std::optional<cs::Crc32c> crc;
        if (with_crc32c) crc = cs::crc32c(data.span());
        return store_digested(bd, key, std::move(data), std::move(etag), crc, parts.size(), std::move(metadata),
                              std::move(storage_class));
    }

    // The same with the entity tag and checksum already worked out (as the parts arrived).
    oc::ETag store_digested(BucketData& bd, const std::string& key, Bytes data, oc::ETag etag,
                            std::optional<cs::Crc32c> crc, std::size_t parts, oc::Metadata metadata,
                            std::optional<std::string> storage_class) {
        // Creates the entry for a new key. For an existing one only obj is replaced below, and
        // since that starts as a fresh FakeObject, tags, restore status and an earlier checksum do
        // not carry over to the new version.
        auto& slot = bd.objects[key];
        FakeObject obj;
        obj.etag = std::move(etag);
        if (crc) obj.checksum_crc32c = cs::crc32c_to_base64(*crc);
        // Left absent for a single part, so get_object_attributes reports parts only for an object
        // that was sent in more than one.
        if (parts > 1) obj.parts_count = static_cast<std::uint32_t>(parts);
        obj.data = std::move(data);
        obj.last_modified = now_datetime();
        obj.user_metadata = oc::normalize_user_metadata(metadata);
        obj.storage_class = std::move(storage_class);
        slot.obj = std::move(obj);
        return slot.obj.etag;
    }
};

namespace {

using State = FakeObjectClient::State;
using SharedState = std::shared_ptr<State>;

// Logs the request, holds it at a gate if one is set, and takes a fault if one is due.
template <typename E>
asio::awaitable<std::optional<ObjectClientError<E>>> enter(SharedState s, FakeRequest request) {
    std::shared_ptr<FakeGate> gate;
    auto op = request.op;
    {
        // The request is logged before the gate, so a test can see that a held call has arrived.
        // The gate is copied out because mu has to be free while the coroutine waits.
        std::lock_guard lk(s->mu);
        s->log.push_back(std::move(request));
        if (auto it = s->gates.find(op); it != s->gates.end()) gate = it->second;
    }
    if (gate) co_await gate->pass();
    // The time of a body part is left to FakeGetResponse, which lets the requests inside a read
    // window overlap. Waiting here as well would count it twice and put the parts one after
    // another.
    if (op != FakeOperation::GetObjectBody) {
        std::chrono::nanoseconds latency;
        {
            // Read after the gate, so a latency set while the call was held applies to it.
            std::lock_guard lk(s->mu);
            latency = s->latency_of(op);
        }
        if (latency.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, latency);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // Faults are looked up last, so one added while the call was held or delayed still hits it.
    // Nothing returned means the caller goes on with the operation.
    std::lock_guard lk(s->mu);
    auto it = s->faults.find(op);
    if (it == s->faults.end() || it->second.empty()) co_return std::nullopt;
    auto& f = it->second.front();
    std::optional<ObjectClientError<E>> out;
    if (f.client) {
        out.emplace(*f.client);
    } else if (auto* e = std::any_cast<E>(&f.service)) {
        out.emplace(*e);
    } else {
        throw std::logic_error(fmt::format("fault for {} has the wrong service error type", operation_name(op)));
    }
    // Counted down only after the error was copied out, because popping the entry destroys what f
    // refers to.
    if (--f.times == 0) it->second.pop_front();
    co_return out;
}

// A failure that the real clients report as a client error from the store's answer.
S3RequestError response(const orvek_client::ClientErrorMetadata& m) { return S3RequestError::response_error(m); }

// ---- GET stream --------------------------------------------------------------------------------

class Window final : public oc::ClientBackpressureHandle {
public:
    // The end is an absolute offset in the object, exclusive, and not a number of bytes left: a
    // GET that starts at 100 with a first window of 50 begins with 150.
    explicit Window(std::uint64_t end) : end_(end) {}
    void ensure_read_window(std::uint64_t desired) override {
        // Raises the end to desired and never lowers it. When another thread changes the value
        // first, the failed exchange reloads cur and the loop ends as soon as the stored end is
        // far enough.
        auto cur = end_.load();
        while (cur < desired && !end_.compare_exchange_weak(cur, desired)) {
        }
    }
    std::uint64_t end() const { return end_.load(); }

private:
    std::atomic<std::uint64_t> end_;
};

class FakeGetResponse final : public oc::GetObjectResponse {
public:
    FakeGetResponse(SharedState s, std::string bucket, std::string key, FakeObject snapshot, std::uint64_t start,
                    std::uint64_t end, bool parts_checked, bool caller_if_match, std::shared_ptr<Window> window)
        : s_(std::move(s)), bucket_(std::move(bucket)), key_(std::move(key)), snap_(std::move(snapshot)), next_(start),
          end_(end), parts_checked_(parts_checked), caller_if_match_(caller_if_match), window_(std::move(window)),
          started_until_(start) {
        std::lock_guard lk(s_->mu);
        // A planned truncation is used up when the response is made, whether or not its body is
        // read. A range of 100 to 1000 with after_bytes 50 ends at 150, and reaching that looks
        // like an ordinary end of the body.
        if (auto t = State::take(s_->truncations)) end_ = std::min(end_, start + t->after_bytes);
        // Taken once for the whole body, so a latency set later affects only GETs answered after
        // that.
        latency_ = s_->latency_of(FakeOperation::GetObjectBody);
    }

    ~FakeGetResponse() override {
        std::lock_guard lk(s_->mu);
        // Parts requested but not yet delivered would otherwise stay counted after a body is
        // dropped early, and would raise the peak of later GETs.
        s_->parts_in_flight -= deadlines_.size();
    }

    asio::awaitable<std::optional<Item>> next() override {
        // Both a finished body and one that failed for good answer with nothing, and neither logs
        // another part request.
        if (done_ || next_ >= end_) co_return std::nullopt;
        FakeRequest request{FakeOperation::GetObjectBody, bucket_, key_, {{"offset", std::to_string(next_)}}};
        auto fault = co_await enter<oc::GetObjectError>(s_, std::move(request));
        std::shared_ptr<FakeGate> gate;
        {
            // Looked up after enter, so a body part first passes the gate of the whole operation
            // and then the one for its own offset. The offset must be exactly where a part starts:
            // with parts of 8 bytes, a gate at 4 holds nothing in a body that begins at 0.
            std::lock_guard lk(s_->mu);
            if (auto it = s_->body_gates.find(next_); it != s_->body_gates.end()) gate = it->second;
        }
        if (gate) co_await gate->pass();
        // next_ has not moved yet, so where the body stays readable the following call asks for
        // the same part again.
        if (fault) {
            // A parallel body ends at its first error; a single GET body stays readable.
            if (parts_checked_) done_ = true;
            co_return Item(std::unexpected(std::move(*fault)));
        }
        // Only the start of the part is compared, so a part that begins inside the window is
        // delivered whole even if it reaches past the end. The error does not finish the body:
        // once the caller widens the window, the same part can be read.
        if (window_ && next_ >= window_->end()) co_return Item(std::unexpected(S3RequestError::empty_read_window()));
        // Ranged reads longer than a part go out as separate part requests: a part fetched
        // after the first one sees the object as it is now.
        if (parts_checked_ && (delivered_ || caller_if_match_)) {
            std::lock_guard lk(s_->mu);
            auto* cur = s_->find(bucket_, key_);
            if (!cur || cur->obj.etag != snap_.etag) {
                done_ = true;
                oc::GetObjectError e = cur ? oc::GetObjectError(oc::GetObjectError::PreconditionFailed, kPrecondition)
                                           : oc::GetObjectError(oc::GetObjectError::NoSuchKey, kNoSuchKey);
                co_return Item(std::unexpected(ObjectClientError<oc::GetObjectError>(std::move(e))));
            }
        }
        // The last part may be shorter. With parts of 8 bytes and a range of 20, the lengths are
        // 8, 8 and 4.
        auto len = std::min<std::uint64_t>(s_->chunk_size(), end_ - next_);
        if (latency_.count() > 0) co_await fetched();
        oc::GetBodyPart part{next_, snap_.data.slice(next_, len)};
        // The position advances by the true length, so a fault applied below distorts this part
        // alone and the next one starts where it should.
        next_ += len;
        delivered_ = true;
        std::optional<FakeBodyPartFault> corrupt;
        {
            std::lock_guard lk(s_->mu);
            ++s_->get_stats.parts_fetched;
            if (auto f = State::take(s_->body_part_faults)) corrupt = f->fault;
        }
        if (corrupt) {
            // A negative shift moves the part back: offset 100 with a shift of -8 is reported as
            // 92.
            part.offset += corrupt->shift_offset;
            if (corrupt->extra_bytes > 0) {
                orvek_base::BytesMut longer(len + corrupt->extra_bytes);
                longer.append(part.data.span());
                longer.resize(len + corrupt->extra_bytes);
                part.data = std::move(longer).freeze();
            }
        }
        co_return Item(std::move(part));
    }

    std::shared_ptr<oc::ClientBackpressureHandle> backpressure_handle() override { return window_; }

private:
    // Waits until the part request of the next chunk has answered. Every chunk inside the
    // window is requested now if it was not yet, so those requests overlap.
    asio::awaitable<void> fetched() {
        // Without a window all parts up to the end of the range count as requested at the first
        // read.
        auto limit = window_ ? std::min(window_->end(), end_) : end_;
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(s_->mu);
            // Gives each newly reachable part a deadline of its own. With parts of 8 MiB, a window
            // of 16 MiB and 10 ms of latency, the first read sets two deadlines 10 ms ahead: the
            // first part waits 10 ms, and the second is due at the same moment and hardly waits at
            // all.
            while (started_until_ < limit) {
                deadlines_.push_back(now + latency_);
                started_until_ += std::min<std::uint64_t>(s_->chunk_size(), end_ - started_until_);
                ++s_->parts_in_flight;
                s_->get_stats.peak_parts_in_flight = std::max(s_->get_stats.peak_parts_in_flight, s_->parts_in_flight);
            }
        }
        if (deadlines_.empty()) co_return;
        // Parts are delivered in order, so the front deadline belongs to the part being read. A
        // deadline that has already passed makes the timer complete at once.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadlines_.front());
        co_await timer.async_wait(asio::use_awaitable);
        std::lock_guard lk(s_->mu);
        deadlines_.pop_front();
        --s_->parts_in_flight;
    }

    SharedState s_;
    std::string bucket_, key_;
    // A copy made under the mutex when the GET was answered. The bytes handed out come from here,
    // so an overwrite during the read cannot mix two versions in one body.
    FakeObject snap_;
    std::uint64_t next_, end_;
    bool parts_checked_;
    bool caller_if_match_;
    // True once a part has been handed out; from then on the parts of a long ranged read are
    // compared with the object as it is in the store.
    bool delivered_ = false;
    bool done_ = false;
    std::shared_ptr<Window> window_;
    std::chrono::nanoseconds latency_{0};
    // Offset up to which parts count as requested. It runs ahead of next_ by the parts in flight,
    // each of which has one entry in deadlines_.
    std::uint64_t started_until_;
    std::deque<std::chrono::steady_clock::time_point> deadlines_;
};

// ---- Buffered upload -------------------------------------------------------------------------

class FakePutRequest final : public oc::PutObjectRequest {
public:
    // Decides what complete() does with the bytes already stored: New ignores them, Overwrite
    // keeps those behind the written bytes, and Append puts them in front.
    enum class Mode { New, Overwrite, Append };
    FakePutRequest(SharedState s, std::string bucket, std::string key, Mode mode, std::uint64_t existing,
                   oc::PutObjectParams params)
        : s_(std::move(s)), bucket_(std::move(bucket)), key_(std::move(key)), mode_(mode), existing_(existing),
          params_(std::move(params)) {}

    oc::Task<void, oc::PutObjectError> write(std::span<const std::uint8_t> data) override {
        auto size = data.size();
        FakeRequest request{FakeOperation::PutObjectWrite, bucket_, key_, {{"length", std::to_string(size)}}};
        auto fault = co_await enter<oc::PutObjectError>(s_, std::move(request));
        if (fault) co_return std::unexpected(std::move(*fault));
        // Bytes are kept only after the fault check, so a write that failed adds nothing to the
        // object.
        buffer_.append(data);
        co_return oc::Result<void, oc::PutObjectError>{};
    }

    oc::Task<oc::PutObjectResult, oc::PutObjectError> complete() override {
        FakeRequest request{FakeOperation::PutObjectComplete, bucket_, key_, {}};
        auto fault = co_await enter<oc::PutObjectError>(s_, std::move(request));
        if (fault) co_return std::unexpected(std::move(*fault));
        std::lock_guard lk(s_->mu);
        auto* bd = s_->bucket(bucket_);
        // The bucket is looked up here and not when the upload starts, so put_object into a
        // missing bucket succeeds at first and fails on completion.
        if (!bd) co_return std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::NoSuchBucket));
        orvek_base::BytesMut out;
        auto written = buffer_.size();
        // An overwrite that wrote at least existing_ bytes replaces everything and needs no stored
        // object. With 4 bytes written over 10, the last 6 must come from the current version, so
        // a missing key is an error.
        bool needs_current = (mode_ == Mode::Append && existing_ > 0) || (mode_ == Mode::Overwrite && written < existing_);
        const Stored* cur = s_->find(bucket_, key_);
        if (needs_current && !cur) co_return std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::NoSuchKey));
        auto current_slice = [&](std::uint64_t from, std::uint64_t to) {
            auto size = cur->obj.data.size();
            // Both ends are cut to the current size, so an object that has become shorter than the
            // caller believed contributes only what it has.
            from = std::min<std::uint64_t>(from, size);
            to = std::min<std::uint64_t>(to, size);
            return cur->obj.data.span().subspan(from, to - from);
        };
        if (mode_ == Mode::Append) out.append(current_slice(0, existing_));
        out.append(buffer_.span());
        // Adds the untouched tail. Writing 4 bytes over an existing size of 10 keeps stored bytes
        // 4 to 9, so the object still has 10.
        if (mode_ == Mode::Overwrite && written < existing_) out.append(current_slice(written, existing_));
        auto data = std::move(out).freeze();
        // The finished bytes are divided as one upload of the whole object, so the tag depends on
        // write_part_size and not on how the caller cut its writes.
        auto parts = part_sizes(data.size(), s_->config.write_part_size);
        auto etag = s_->store(*bd, key_, data, parts, params_.object_metadata, params_.storage_class,
                              params_.trailing_checksums == oc::PutObjectTrailingChecksums::Enabled);
        co_return oc::PutObjectResult{etag, std::nullopt, std::nullopt};
    }

private:
    SharedState s_;
    std::string bucket_, key_;
    Mode mode_;
    std::uint64_t existing_;
    oc::PutObjectParams params_;
    orvek_base::BytesMut buffer_;
};

// ---- Upload of a growing file ----------------------------------------------------------------

// The bytes of the parts a stream has sent, in an anonymous memory file: every part is read
// into one reused buffer and appended there, and the whole becomes the object by one mapping
// at completion. Gathering a large upload in fresh heap memory instead would cost more than
// the upload path that a benchmark measures.
class PartSpool {
public:
    // Where the part was put.
    std::expected<std::uint64_t, std::error_code> append(std::span<const std::uint8_t> part) {
        // The memory file is made with the first part, so a stream that never sends one opens no
        // descriptor.
        if (!file_) {
            int fd = ::memfd_create("fake-stream-parts", MFD_CLOEXEC);
            if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
            file_ = std::make_shared<orvek_base::File>(fd);
        }
        const auto at = size_;
        // size_ moves only after the whole part was written, so a failed write does not shift
        // where the next part goes.
        if (auto r = file_->write_all_at(part, at); !r) return std::unexpected(r.error());
        size_ += part.size();
        return at;
    }

    const orvek_base::SharedFile& file() const noexcept { return file_; }

    // The bytes [offset, offset + len) of `file`, mapped.
    static std::expected<Bytes, std::error_code> map(const orvek_base::SharedFile& file, std::uint64_t offset,
                                                     std::uint64_t len) {
        // mmap refuses a length of zero. Returning early also lets map_all() work before any part
        // was sent, when there is no file to map.
        if (len == 0) return Bytes();
        static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // mmap needs an offset that is a multiple of the page size, so the mapping begins at the
        // page below. With pages of 4096, offset 10000 and length 100, start is 8192, 1908 bytes
        // are mapped and the result points 1808 bytes into them.
        const auto start = offset - offset % page;
        const auto map_len = len + (offset - start);
        void* p = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED | MAP_POPULATE, file->fd(), static_cast<off_t>(start));
        if (p == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
        // The deleter unmaps exactly what was mapped, when the last user of the bytes lets go. A
        // mapping stays valid after its descriptor is closed, so the stored object does not need
        // the spool's file to stay open.
        std::shared_ptr<const void> owner(p, [map_len](const void* q) { ::munmap(const_cast<void*>(q), map_len); });
        return Bytes::from_owner(std::move(owner), static_cast<const std::uint8_t*>(p) + (offset - start), len);
    }
    std::expected<Bytes, std::error_code> map_all() const { return map(file_, 0, size_); }

private:
    orvek_base::SharedFile file_;
    std::uint64_t size_ = 0;
};

// What the store works out for each part it receives, on its side, while the client goes on.
struct PartDigest {
    cs::Md5 md5;
    cs::Crc32c crc;
    // Needed beside the checksum, because joining two CRCs requires the length of the second
    // piece.
    std::uint64_t len = 0;
};

std::expected<PartDigest, std::error_code> digest_part(orvek_base::SharedFile spool, std::uint64_t offset,
                                                       std::uint64_t len) {
    // Runs on a thread of its own, with its own reference to the memory file. It reads only the
    // range of its part, and later parts are written behind that range, so it needs no lock.
    auto part = PartSpool::map(spool, offset, len);
    if (!part) return std::unexpected(part.error());
    return PartDigest{cs::md5(part->span()), cs::crc32c(part->span()), len};
}

class FakeFileStream final : public oc::PutObjectFileStream {
public:
    FakeFileStream(SharedState s, std::string bucket, std::string key, oc::PutObjectSingleParams params,
                   std::optional<oc::ChecksumAlgorithm> alg, orvek_base::SharedFile file)
        : s_(std::move(s)), bucket_(std::move(bucket)), key_(std::move(key)), params_(std::move(params)),
          alg_(std::move(alg)), file_(std::move(file)) {}

    ~FakeFileStream() override {
        // An unfinished upload is abandoned.
        if (active_ && !finished_) {
            std::lock_guard lk(s_->mu);
            --s_->active_multipart;
            s_->log.push_back(FakeRequest{FakeOperation::StreamAbort, bucket_, key_, {}});
        }
    }

    bool is_active() const override { return active_; }

    oc::Task<void, oc::PutObjectError> extend(std::uint64_t durable_size) override {
        FakeRequest request{FakeOperation::StreamExtend, bucket_, key_, {{"durable_size", std::to_string(durable_size)}}};
        auto fault = co_await enter<oc::PutObjectError>(s_, std::move(request));
        if (fault) co_return std::unexpected(std::move(*fault));
        // Only full parts leave here. With parts of 8 and a durable size of 20, the ranges 0 to 8
        // and 8 to 16 are sent, and the last 4 bytes wait for a larger extend or for complete().
        auto part = s_->config.write_part_size;
        while (sent_ + part <= durable_size) {
            if (auto r = read_part(sent_, part); !r) co_return std::unexpected(std::move(r.error()));
            // The multipart upload counts as begun with the first part that was sent. If reading
            // that part fails, the stream stays inactive and nothing needs to be aborted.
            if (!active_) {
                active_ = true;
                std::lock_guard lk(s_->mu);
                ++s_->active_multipart;
            }
        }
        co_return oc::Result<void, oc::PutObjectError>{};
    }

    oc::Task<oc::PutObjectResult, oc::PutObjectError> complete(std::uint64_t total_size) override {
        FakeRequest request{FakeOperation::StreamComplete, bucket_, key_, {{"total_size", std::to_string(total_size)}}};
        auto fault = co_await enter<oc::PutObjectError>(s_, std::move(request));
        if (fault) co_return std::unexpected(std::move(*fault));
        // Whatever extend left becomes the last part, however long it is: a file that was never
        // extended past a full part goes up here in one piece. When total_size equals sent_ there
        // is no tail to send.
        if (total_size > sent_) {
            if (auto r = read_part(sent_, total_size - sent_); !r) co_return std::unexpected(std::move(r.error()));
        }
        auto data = spool_.map_all();
        if (!data) co_return std::unexpected(failure("sent parts unreadable", data.error()));
        std::vector<cs::Md5> part_md5s;
        cs::Crc32c crc_all;
        // Collects the digests in the order the parts were sent, which both the multipart tag and
        // the joined checksum depend on. Waiting for the threads happens before mu is taken, so
        // other calls are not held up by the hashing.
        for (auto& pending : digests_) {
            auto d = pending.get();
            if (!d) co_return std::unexpected(failure("sent parts unreadable", d.error()));
            part_md5s.push_back(d->md5);
            crc_all = cs::Crc32c::combine(crc_all, d->crc, d->len);
        }
        digests_.clear();
        std::lock_guard lk(s_->mu);
        // Marked finished before the bucket is looked up, so completing into a missing bucket also
        // ends the upload and the destructor does not lower the count a second time.
        finished_ = true;
        if (active_) --s_->active_multipart;
        auto* bd = s_->bucket(bucket_);
        if (!bd) co_return std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::NoSuchBucket));
        // Without parts sent before, everything went in the one request of the completion.
        auto etag = active_ ? multipart_etag(part_md5s)
                            : oc::ETag::from_str(part_md5s.empty() ? quoted_md5({}) : quoted(part_md5s.front()));
        std::optional<cs::Crc32c> crc;
        // The digests compute the CRC32C of every part, but the object keeps it only if the caller
        // asked for that algorithm.
        if (alg_ && alg_->kind == oc::ChecksumAlgorithm::Kind::Crc32c) crc = crc_all;
        auto stored = s_->store_digested(*bd, key_, std::move(*data), std::move(etag), crc,
                                         active_ ? part_md5s.size() : 1, params_.object_metadata,
                                         params_.storage_class);
        co_return oc::PutObjectResult{stored, std::nullopt, std::nullopt};
    }

    asio::awaitable<void> abort() override {
        // Does not go through enter, so gates, latency and planned faults do not affect an abort.
        // After a completion it is still logged, but the count stays as it is.
        std::lock_guard lk(s_->mu);
        s_->log.push_back(FakeRequest{FakeOperation::StreamAbort, bucket_, key_, {}});
        if (active_ && !finished_) --s_->active_multipart;
        finished_ = true;
        co_return;
    }

private:
    static S3RequestError failure(std::string_view what, const std::error_code& e) {
        return S3RequestError::internal_text(fmt::format("{}: {}", what, e.message()));
    }

    // Sends one part: its bytes as they are in the file now.
    oc::Result<void, oc::PutObjectError> read_part(std::uint64_t offset, std::uint64_t len) {
        // The buffer only grows and is reused from part to part, so just its first len bytes
        // belong to this part.
        if (buf_.size() < len) buf_.resize(len);
        auto part = std::span(buf_).first(len);
        if (auto r = file_->read_exact_at(part, offset); !r) return std::unexpected(failure("staged part read failed", r.error()));
        auto at = spool_.append(part);
        if (!at) return std::unexpected(failure("part not kept", at.error()));
        // The part is hashed from the memory file and not from buf_, which the next part
        // overwrites. The launch policy starts the work at once on another thread instead of
        // putting it off until get().
        digests_.push_back(std::async(std::launch::async, digest_part, spool_.file(), *at, len));
        // Moves only when the part was read, kept and handed over for hashing; until then the
        // stream still asks for the same offset.
        sent_ += len;
        return {};
    }

    SharedState s_;
    std::string bucket_, key_;
    oc::PutObjectSingleParams params_;
    std::optional<oc::ChecksumAlgorithm> alg_;
    orvek_base::SharedFile file_;
    std::vector<std::uint8_t> buf_;
    PartSpool spool_;
    // One entry per part sent, in order. A future from std::async waits for its task when
    // destroyed, so dropping a stream can block until the hashing under way has ended.
    std::vector<std::future<std::expected<PartDigest, std::error_code>>> digests_;
    // Bytes of the file sent so far, and the offset at which the next part begins.
    std::uint64_t sent_ = 0;
    bool active_ = false;
    bool finished_ = false;
};

// ---- Listing ---------------------------------------------------------------------------------

// Tokens are opaque to callers: "S" starts a listing, "K<key>" resumes after a key, "P<prefix>"
// after every key under a common prefix.
std::string token_after(const std::string& item, bool is_prefix) { return (is_prefix ? "P" : "K") + item; }

// Checks the form alone: the key or prefix named by a token need not exist any more, because
// resuming works by comparing keys.
bool token_valid(const std::string& t) { return !t.empty() && (t == "S" || t[0] == 'K' || t[0] == 'P'); }

bool after_token(const std::string& key, const std::string& token) {
    if (token == "S") return true;
    auto item = std::string_view(token).substr(1);
    // Keys under a finished common prefix sort after the prefix itself and would be listed again
    // without this test. After "Pa/" the key "a/1" is skipped, while "a0" passes because '0' sorts
    // behind '/'.
    if (token[0] == 'P' && key.starts_with(item)) return false;
    return key > item;
}

asio::awaitable<oc::Result<oc::ListObjectsResult, oc::ListObjectsError>> list(SharedState s, FakeOperation op,
                                                                              std::string bucket,
                                                                              std::optional<std::string> token,
                                                                              std::string delimiter,
                                                                              std::size_t max_keys, std::string prefix) {
    Params p{{"delimiter", delimiter}, {"max_keys", std::to_string(max_keys)}};
    if (token) p.emplace_back("continuation_token", *token);
    FakeRequest request{op, bucket, prefix, std::move(p)};
    auto fault = co_await enter<oc::ListObjectsError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    // Checked after enter, so a call with a malformed token is in the log and can use up a fault.
    if (token && !token_valid(*token))
        co_return std::unexpected(
            response({400, "InvalidArgument", "The continuation token provided is incorrect"}));
    std::lock_guard lk(s->mu);
    auto* bd = s->bucket(bucket);
    if (!bd) co_return std::unexpected(ObjectClientError<oc::ListObjectsError>(oc::ListObjectsError::NoSuchBucket));
    oc::ListObjectsResult out;
    std::string start = token.value_or("S");
    // The token given back is the one the call began with, or "S" for a first page, so following
    // it repeats the same position and no entry is lost. A missing bucket is reported before this
    // and uses up no empty page.
    if (s->empty_pages > 0) {
        --s->empty_pages;
        out.next_continuation_token = start;
        co_return out;
    }
    // A max_keys of zero asks for the default of 1000. The store's own cap then applies: max_keys
    // 500 with a cap of 100 gives pages of 100.
    std::size_t page = std::min<std::size_t>(max_keys == 0 ? 1000 : max_keys, s->config.max_list_page_size);
    std::size_t emitted = 0;
    std::optional<std::pair<std::string, bool>> last;
    bool with_metadata = op == FakeOperation::ListObjectsWithMetadata && s->supports(FakeExtension::MetadataListing);
    // Starts at the first key that can have the prefix and stops at the first that lacks it. Each
    // page walks from there again and skips up to the token, so keys added or removed between
    // pages do not upset it.
    for (auto it = bd->objects.lower_bound(prefix); it != bd->objects.end(); ++it) {
        const auto& key = it->first;
        if (!key.starts_with(prefix)) break;
        if (!after_token(key, start)) continue;
        std::optional<std::string> common;
        if (!delimiter.empty()) {
            // The search begins behind the prefix, so a delimiter inside the prefix does not
            // count. With prefix "a/" and delimiter "/", the key "a/b/c" is rolled up into "a/b/"
            // and "a/d" is listed as an object.
            auto idx = key.find(delimiter, prefix.size());
            if (idx != std::string::npos) common = key.substr(0, idx + delimiter.size());
        }
        // Keys with the same common prefix are neighbours in the map, so comparing with the last
        // entry is enough. This comes before the page check on purpose: a full page followed only
        // by more keys of its last prefix is complete and needs no token.
        if (common && last && last->second && last->first == *common) continue;  // rolled up already
        // Objects and common prefixes both count, and a token is given only once a further entry
        // is known. For keys a, b/1, b/2 and c with delimiter "/" and a page of 2, the page holds
        // a and b/, then c triggers the token "Pb/".
        if (emitted == page) {
            out.next_continuation_token = token_after(last->first, last->second);
            break;
        }
        ++emitted;
        if (common) {
            out.common_prefixes.push_back(*common);
            last = std::pair{*common, true};
            continue;
        }
        const auto& o = it->second.obj;
        oc::ObjectInfo info;
        info.key = key;
        info.size = o.data.size();
        info.last_modified = o.last_modified;
        // A listing names STANDARD where the object has no class, whereas head_object passes the
        // absence on.
        info.storage_class = o.storage_class.value_or("STANDARD");
        info.restore_status = o.restore_status;
        info.etag = o.etag.as_str();
        if (o.checksum_crc32c) info.checksum_algorithms.push_back(oc::ChecksumAlgorithm::crc32c());
        // Otherwise both fields stay unset, which tells the caller that the metadata is unknown
        // and not that it is empty.
        if (with_metadata) {
            info.user_metadata = o.user_metadata;
            info.user_tags = o.tags;
        }
        out.objects.push_back(std::move(info));
        last = std::pair{key, false};
    }
    co_return out;
}

// Lock holders whose lease ran out no longer count.
std::map<std::string, LockHolder>& live_holders(BucketData& bd, const std::string& key) {
    // Creates an empty entry for a key without locks, so the reference is valid in any case;
    // release_lock removes the entry once it is empty. A lease still counts at the very moment of
    // its expiry. The caller must hold the mutex while it uses the reference.
    auto& holders = bd.locks[key];
    auto now = orvek_base::mono_now();
    std::erase_if(holders, [&](const auto& h) { return h.second.expiry < now; });
    return holders;
}

Params lock_params(oc::LockMode mode, const std::string& uid, const std::string& owner) {
    return {{"mode", std::string(oc::as_wire_str(mode))}, {"uid", uid}, {"owner", owner}};
}

// How a store without the lock extension reaches the caller: it says NotImplemented, which the
// client reports as the contract's NotSupported.
oc::LockError locks_not_implemented() { return oc::LockError::not_supported(); }

}  // namespace

// ---- FakeObjectClient ------------------------------------------------------------------------

FakeObjectClient::FakeObjectClient(FakeObjectClientConfig config) : s_(std::make_shared<State>()) {
    s_->config = std::move(config);
    // Indexing the map is enough to create the empty default bucket.
    s_->buckets[s_->config.bucket];
}

FakeObjectClient::~FakeObjectClient() = default;

const std::string& FakeObjectClient::default_bucket() const { return s_->config.bucket; }

void FakeObjectClient::create_bucket(std::string bucket) {
    std::lock_guard lk(s_->mu);
    // A bucket that exists already keeps its content.
    s_->buckets[std::move(bucket)];
}

oc::ETag FakeObjectClient::add_object(std::string key, std::string_view data, oc::Metadata user_metadata) {
    return add_object_in(s_->config.bucket, std::move(key), data, std::move(user_metadata));
}

oc::ETag FakeObjectClient::add_object_in(std::string bucket, std::string key, std::string_view data,
                                         oc::Metadata user_metadata) {
    std::lock_guard lk(s_->mu);
    // Creates the bucket if there is none. Neither the key nor the call goes through the checks
    // and the log of the contract's operations, so preparing a store leaves the request log
    // untouched.
    auto& bd = s_->buckets[bucket];
    auto bytes = Bytes::copy_from(data);
    // One part of the full size, so the tag is the plain MD5 even when the data is larger than
    // write_part_size.
    return s_->store(bd, key, bytes, {bytes.size()}, std::move(user_metadata), std::nullopt, false);
}

void FakeObjectClient::remove_object(const std::string& key) {
    std::lock_guard lk(s_->mu);
    if (auto* bd = s_->bucket(s_->config.bucket)) bd->objects.erase(key);
}

std::optional<FakeObject> FakeObjectClient::object(const std::string& key) const {
    return object_in(s_->config.bucket, key);
}

std::optional<FakeObject> FakeObjectClient::object_in(const std::string& bucket, const std::string& key) const {
    std::lock_guard lk(s_->mu);
    auto* st = s_->find(bucket, key);
    if (!st) return std::nullopt;
    // A copy, so the test sees the object as it was at this moment and later writes do not change
    // it.
    return st->obj;
}

std::vector<std::string> FakeObjectClient::keys(const std::string& bucket) const {
    std::lock_guard lk(s_->mu);
    std::vector<std::string> out;
    if (auto* bd = s_->bucket(bucket.empty() ? s_->config.bucket : bucket))
        for (const auto& [k, v] : bd->objects) out.push_back(k);
    return out;
}

void FakeObjectClient::set_last_modified(const std::string& key, oc::DateTime time) {
    std::lock_guard lk(s_->mu);
    // An absent key is ignored. A later upload to the key sets the time anew, so a test has to set
    // it after the last write.
    if (auto* st = s_->find(s_->config.bucket, key)) st->obj.last_modified = time;
}

void FakeObjectClient::set_storage_class(const std::string& key, std::optional<std::string> storage_class,
                                         std::optional<oc::RestoreStatus> restore_status) {
    std::lock_guard lk(s_->mu);
    if (auto* st = s_->find(s_->config.bucket, key)) {
        st->obj.storage_class = std::move(storage_class);
        st->obj.restore_status = restore_status;
    }
}

void FakeObjectClient::set_tags(const std::string& key, oc::Metadata tags) {
    std::lock_guard lk(s_->mu);
    if (auto* st = s_->find(s_->config.bucket, key)) st->obj.tags = std::move(tags);
}

void FakeObjectClient::set_capacity(std::optional<oc::BucketCapacity> capacity) {
    std::lock_guard lk(s_->mu);
    s_->buckets[s_->config.bucket].capacity = capacity;
}

void FakeObjectClient::set_extension_supported(FakeExtension extension, bool supported) {
    std::lock_guard lk(s_->mu);
    if (supported) s_->unsupported.erase(extension);
    else s_->unsupported.insert(extension);
}

std::size_t FakeObjectClient::active_multipart_uploads() const {
    std::lock_guard lk(s_->mu);
    return s_->active_multipart;
}

std::vector<FakeRequest> FakeObjectClient::requests() const {
    std::lock_guard lk(s_->mu);
    return s_->log;
}

std::vector<FakeRequest> FakeObjectClient::requests_of(FakeOperation op) const {
    std::lock_guard lk(s_->mu);
    std::vector<FakeRequest> out;
    for (const auto& r : s_->log)
        if (r.op == op) out.push_back(r);
    return out;
}

std::size_t FakeObjectClient::count(FakeOperation op) const {
    std::lock_guard lk(s_->mu);
    return static_cast<std::size_t>(std::count_if(s_->log.begin(), s_->log.end(), [&](const auto& r) { return r.op == op; }));
}

void FakeObjectClient::clear_requests() {
    std::lock_guard lk(s_->mu);
    s_->log.clear();
}

void FakeObjectClient::fail_next(FakeOperation op, std::size_t times, S3RequestError error) {
    add_fault(op, times, std::move(error), {});
}

void FakeObjectClient::add_fault(FakeOperation op, std::size_t times, std::optional<S3RequestError> client,
                                 std::any service) {
    // A count of zero must not be queued: enter counts down before it compares with zero, so the
    // count would wrap round and the fault would nearly never end.
    if (times == 0) return;
    std::lock_guard lk(s_->mu);
    // Faults of one operation form a queue: two timeouts followed by one other error are given in
    // exactly that order, one for each call.
    s_->faults[op].push_back(Fault{times, std::move(client), std::move(service)});
}

void FakeObjectClient::insert_empty_pages(std::size_t n) {
    std::lock_guard lk(s_->mu);
    // Repeated requests add up instead of replacing each other.
    s_->empty_pages += n;
}

std::shared_ptr<FakeGate> FakeObjectClient::pause(FakeOperation op) {
    auto gate = std::make_shared<FakeGate>();
    std::lock_guard lk(s_->mu);
    // Takes the place of an earlier gate for the operation. Calls already waiting keep their own
    // reference to the earlier one and go on only when that is opened.
    s_->gates[op] = gate;
    return gate;
}

std::shared_ptr<FakeGate> FakeObjectClient::pause_get_body_at(std::uint64_t offset) {
    auto gate = std::make_shared<FakeGate>();
    std::lock_guard lk(s_->mu);
    // Applies to each GET body with a part starting at this offset, whatever its bucket and key.
    s_->body_gates[offset] = gate;
    return gate;
}

void FakeObjectClient::set_latency(FakeOperation op, std::chrono::nanoseconds latency) {
    std::lock_guard lk(s_->mu);
    s_->latency[op] = latency;
}

FakeGetStats FakeObjectClient::get_stats() const {
    std::lock_guard lk(s_->mu);
    return s_->get_stats;
}

void FakeObjectClient::truncate_next_get_bodies(std::size_t times, std::uint64_t after_bytes) {
    if (times == 0) return;
    std::lock_guard lk(s_->mu);
    s_->truncations.push_back(Truncation{times, after_bytes});
}

void FakeObjectClient::retag_next_copies(std::size_t times, oc::ETag etag, bool answered) {
    if (times == 0) return;
    std::lock_guard lk(s_->mu);
    s_->copy_retags.push_back(CopyRetag{times, std::move(etag), answered});
}

void FakeObjectClient::corrupt_next_get_body_parts(std::size_t times, FakeBodyPartFault fault) {
    if (times == 0) return;
    std::lock_guard lk(s_->mu);
    s_->body_part_faults.push_back(BodyPartFault{times, fault});
}

std::size_t FakeObjectClient::read_part_size() const { return s_->config.read_part_size; }
std::size_t FakeObjectClient::write_part_size() const { return s_->config.write_part_size; }
std::optional<std::size_t> FakeObjectClient::initial_read_window_size() const {
    return s_->config.initial_read_window_size;
}
std::optional<std::size_t> FakeObjectClient::read_window_reach() const { return s_->config.read_window_reach; }

oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> FakeObjectClient::delete_object(std::string bucket,
                                                                                        std::string key,
                                                                                        oc::DeleteObjectParams params) {
    // A reference of the coroutine's own keeps the store alive if the client is destroyed while
    // the call is held or delayed. The operations below do the same and do not use the client
    // object after their first suspension.
    auto s = s_;
    Params p;
    if (params.if_match) p.emplace_back("if_match", params.if_match->as_str());
    FakeRequest request{FakeOperation::DeleteObject, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::DeleteObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    auto* bd = s->bucket(bucket);
    if (!bd) co_return std::unexpected(ObjectClientError<oc::DeleteObjectError>(oc::DeleteObjectError::NoSuchBucket));
    auto* cur = s->find(bucket, key);
    // The condition matters only if the object exists: deleting an absent key with if_match
    // succeeds like one without.
    if (params.if_match && cur && !oc::same_tag(cur->obj.etag.as_str(), params.if_match->as_str()))
        co_return std::unexpected(ObjectClientError<oc::DeleteObjectError>(oc::DeleteObjectError::PreconditionFailed));
    bd->objects.erase(key);  // an absent key is success
    co_return oc::DeleteObjectResult{};
}

oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> FakeObjectClient::delete_object_with_headers(
    std::string bucket, std::string key, oc::Headers extra_headers) {
    // This path returns before the code below, so no DeleteObjectWithHeaders request is logged for
    // it, and gates and faults set for that operation do not apply.
    if (!s_->config.forward_delete_headers) {
        co_return co_await ObjectClient::delete_object_with_headers(std::move(bucket), std::move(key),
                                                                    std::move(extra_headers));
    }
    auto s = s_;
    Params p;
    add_header_params(p, extra_headers);
    FakeRequest request{FakeOperation::DeleteObjectWithHeaders, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::DeleteObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    auto* bd = s->bucket(bucket);
    if (!bd) co_return std::unexpected(ObjectClientError<oc::DeleteObjectError>(oc::DeleteObjectError::NoSuchBucket));
    bd->objects.erase(key);
    co_return oc::DeleteObjectResult{};
}

namespace {

// Shared checks of the four annotation operations; the object when they pass.
template <typename T>
std::optional<oc::Result<T, oc::AnnotationError>> annotation_refusal(State& s, const std::string& bucket,
                                                                     const std::string& key, Stored*& object) {
    using R = oc::Result<T, oc::AnnotationError>;
    // The order of the checks decides which error is seen: a switched-off extension hides a
    // missing bucket, and that hides a missing key. The template argument only gives the refusal
    // the caller's result type.
    if (!s.supports(FakeExtension::Annotations))
        return R(std::unexpected(ObjectClientError<oc::AnnotationError>(oc::AnnotationError::NotSupported)));
    if (!s.bucket(bucket)) return R(std::unexpected(ObjectClientError<oc::AnnotationError>(response(kNoSuchBucket))));
    // Valid only while the caller holds the mutex, which it must have taken before calling.
    object = s.find(bucket, key);
    if (!object) return R(std::unexpected(ObjectClientError<oc::AnnotationError>(oc::AnnotationError::NoSuchKey)));
    return std::nullopt;
}

}  // namespace

oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> FakeObjectClient::list_object_annotations(
    std::string bucket, std::string key) {
    auto s = s_;
    FakeRequest request{FakeOperation::ListObjectAnnotations, bucket, key, {}};
    auto fault = co_await enter<oc::AnnotationError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    Stored* obj = nullptr;
    if (auto r = annotation_refusal<std::vector<oc::AnnotationEntry>>(*s, bucket, key, obj)) co_return std::move(*r);
    std::vector<oc::AnnotationEntry> out;
    for (const auto& [name, a] : obj->annotations) out.push_back({name, a.payload.size(), a.etag, a.last_modified});
    co_return out;
}

oc::Task<Bytes, oc::AnnotationError> FakeObjectClient::get_object_annotation(std::string bucket, std::string key,
                                                                             std::string name) {
    auto s = s_;
    FakeRequest request{FakeOperation::GetObjectAnnotation, bucket, key, {{"name", name}}};
    auto fault = co_await enter<oc::AnnotationError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    // Checked before the extension and the object, so a bad name gives a client error even from a
    // store without annotations.
    if (auto bad = invalid_annotation(name)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    Stored* obj = nullptr;
    if (auto r = annotation_refusal<Bytes>(*s, bucket, key, obj)) co_return std::move(*r);
    auto it = obj->annotations.find(name);
    if (it == obj->annotations.end())
        co_return std::unexpected(ObjectClientError<oc::AnnotationError>(oc::AnnotationError::NoSuchAnnotation));
    co_return it->second.payload;
}

oc::Task<void, oc::AnnotationError> FakeObjectClient::put_object_annotation(std::string bucket, std::string key,
                                                                            std::string name, Bytes payload) {
    auto s = s_;
    FakeRequest request{FakeOperation::PutObjectAnnotation, bucket, key,
                       {{"name", name}, {"size", std::to_string(payload.size())}}};
    auto fault = co_await enter<oc::AnnotationError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_annotation(name, &payload)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    Stored* obj = nullptr;
    if (auto r = annotation_refusal<void>(*s, bucket, key, obj)) co_return std::move(*r);
    // The tag is taken first because the payload is moved into the entry on the next line. Writing
    // an existing name replaces its payload, tag and time.
    auto etag = quoted_md5(payload.span());
    obj->annotations[name] = Annotation{std::move(payload), std::move(etag), orvek_base::wall_now()};
    co_return oc::Result<void, oc::AnnotationError>{};
}

oc::Task<void, oc::AnnotationError> FakeObjectClient::delete_object_annotation(std::string bucket, std::string key,
                                                                               std::string name) {
    auto s = s_;
    FakeRequest request{FakeOperation::DeleteObjectAnnotation, bucket, key, {{"name", name}}};
    auto fault = co_await enter<oc::AnnotationError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_annotation(name)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    Stored* obj = nullptr;
    if (auto r = annotation_refusal<void>(*s, bucket, key, obj)) co_return std::move(*r);
    // Unlike deleting an object, deleting an annotation that does not exist is an error.
    if (obj->annotations.erase(name) == 0)
        co_return std::unexpected(ObjectClientError<oc::AnnotationError>(oc::AnnotationError::NoSuchAnnotation));
    co_return oc::Result<void, oc::AnnotationError>{};
}

oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> FakeObjectClient::get_bucket_capacity(
    std::string bucket) {
    auto s = s_;
    FakeRequest request{FakeOperation::GetBucketCapacity, bucket, "", {}};
    auto fault = co_await enter<oc::GetBucketCapacityError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    auto* bd = s->bucket(bucket);
    if (!bd)
        co_return std::unexpected(ObjectClientError<oc::GetBucketCapacityError>(oc::GetBucketCapacityError::NoSuchBucket));
    // Without the extension there is no capacity object: nothing to report, not an error.
    if (!s->supports(FakeExtension::Capacity)) co_return std::optional<oc::BucketCapacity>{};
    co_return bd->capacity;
}

oc::Task<oc::CopyObjectResult, oc::CopyObjectError> FakeObjectClient::copy_object(std::string source_bucket,
                                                                                  std::string source_key,
                                                                                  std::string destination_bucket,
                                                                                  std::string destination_key,
                                                                                  oc::CopyObjectParams params) {
    auto s = s_;
    Params p{{"destination_bucket", destination_bucket}, {"destination_key", destination_key}};
    if (params.metadata_directive)
        p.emplace_back("metadata_directive", *params.metadata_directive == oc::MetadataDirective::Copy ? "Copy" : "Replace");
    add_metadata_params(p, params.object_metadata);
    if (params.if_source_match) p.emplace_back("if_source_match", params.if_source_match->as_str());
    FakeRequest request{FakeOperation::CopyObject, source_bucket, source_key, std::move(p)};
    auto fault = co_await enter<oc::CopyObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(destination_key)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    auto* src = s->find(source_bucket, source_key);
    auto* dbd = s->bucket(destination_bucket);
    // One error stands for a missing source bucket, source key or destination bucket.
    if (!src || !dbd) co_return std::unexpected(ObjectClientError<oc::CopyObjectError>(oc::CopyObjectError::NotFound));
    if (params.if_source_match && *params.if_source_match != src->obj.etag)
        co_return std::unexpected(ObjectClientError<oc::CopyObjectError>(oc::CopyObjectError::PreconditionFailed));
    // A full copy made before the destination is touched, so copying a key onto itself works. It
    // keeps the tag, part count, checksum, tags and storage class of the source.
    FakeObject copy = src->obj;
    // Without a directive the source's metadata stays, and metadata passed in the call is logged
    // but not stored.
    if (params.metadata_directive == oc::MetadataDirective::Replace)
        copy.user_metadata = oc::normalize_user_metadata(params.object_metadata);
    copy.last_modified = now_datetime();
    // Taken only once all checks have passed, so a refused copy uses up no planned tag.
    const auto retag = State::take(s->copy_retags);
    if (retag) copy.etag = retag->etag;
    auto& slot = dbd->objects[destination_key];
    // Only the object is replaced: annotations of the destination key stay, and those of the
    // source are not copied.
    slot.obj = std::move(copy);
    if (retag && !retag->answered) co_return oc::CopyObjectResult{};
    co_return oc::CopyObjectResult{slot.obj.etag};
}

oc::Task<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError> FakeObjectClient::get_object(
    std::string bucket, std::string key, oc::GetObjectParams params) {
    auto s = s_;
    Params p;
    if (params.range) p.emplace_back("range", fmt::format("{}-{}", params.range->start, params.range->end));
    if (params.if_match) p.emplace_back("if_match", params.if_match->as_str());
    if (params.checksum_mode) p.emplace_back("checksum_mode", "Enabled");
    FakeRequest request{FakeOperation::GetObject, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::GetObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    FakeObject snap;
    {
        std::lock_guard lk(s->mu);
        if (!s->bucket(bucket))
            co_return std::unexpected(ObjectClientError<oc::GetObjectError>(oc::GetObjectError(oc::GetObjectError::NoSuchBucket, kNoSuchBucket)));
        auto* st = s->find(bucket, key);
        if (!st)
            co_return std::unexpected(ObjectClientError<oc::GetObjectError>(oc::GetObjectError(oc::GetObjectError::NoSuchKey, kNoSuchKey)));
        if (params.if_match && *params.if_match != st->obj.etag)
            co_return std::unexpected(ObjectClientError<oc::GetObjectError>(
                oc::GetObjectError(oc::GetObjectError::PreconditionFailed, kPrecondition)));
        // The snapshot is taken in the same locked section as the condition check, so the body
        // belongs to the version whose tag was compared.
        snap = st->obj;
    }
    std::uint64_t size = snap.data.size();
    std::uint64_t start = 0, end = size;
    if (params.range) {
        start = params.range->start;
        // For an object of 10 bytes, the range 5 to 100 becomes 5 to 10, a start of 12 is refused,
        // and so is 10 to 15. The range 10 to 10 gives an empty body, as does 0 to 5 of an empty
        // object.
        end = std::min<std::uint64_t>(params.range->end, size);
        if (start > size || (start == size && params.range->end > start && size > 0))
            co_return std::unexpected(response({416, "InvalidRange", "The requested range is not satisfiable"}));
        // An end in front of the start becomes an empty range, so the length computed below cannot
        // wrap round.
        end = std::max(end, start);
    }
    // Marks a body that is treated as several ranged requests: a range longer than one read part
    // and without checksum mode. A GET without a range, or one asking for checksums, counts as a
    // single request and is not compared again while it is read.
    bool parts_checked = params.range && !params.checksum_mode && (end - start) > s->config.read_part_size;
    std::shared_ptr<Window> window;
    if (s->config.initial_read_window_size) {
        auto w = *s->config.initial_read_window_size;
        // The window is counted from the start of the range, and the sum stops at the largest
        // value instead of wrapping to a small offset that would block the body.
        window = std::make_shared<Window>(start > UINT64_MAX - w ? UINT64_MAX : start + w);
    }
    co_return std::make_unique<FakeGetResponse>(s, std::move(bucket), std::move(key), std::move(snap), start, end,
                                                parts_checked, params.if_match.has_value(), std::move(window));
}

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> FakeObjectClient::list_objects(
    std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
    std::string prefix) {
    co_return co_await list(s_, FakeOperation::ListObjects, std::move(bucket), std::move(continuation_token),
                            std::move(delimiter), max_keys, std::move(prefix));
}

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> FakeObjectClient::list_objects_with_metadata(
    std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
    std::string prefix) {
    co_return co_await list(s_, FakeOperation::ListObjectsWithMetadata, std::move(bucket),
                            std::move(continuation_token), std::move(delimiter), max_keys, std::move(prefix));
}

oc::Task<oc::HeadObjectResult, oc::HeadObjectError> FakeObjectClient::head_object(std::string bucket, std::string key,
                                                                                  oc::HeadObjectParams params) {
    auto s = s_;
    Params p;
    if (params.checksum_mode) p.emplace_back("checksum_mode", "Enabled");
    FakeRequest request{FakeOperation::HeadObject, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::HeadObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    // A name the store could not hold names no object.
    if (invalid_key(key)) co_return std::unexpected(ObjectClientError<oc::HeadObjectError>(oc::HeadObjectError::NotFound));
    std::lock_guard lk(s->mu);
    auto* st = s->find(bucket, key);
    if (!st) co_return std::unexpected(ObjectClientError<oc::HeadObjectError>(oc::HeadObjectError::NotFound));
    const auto& o = st->obj;
    oc::HeadObjectResult r;
    r.size = o.data.size();
    r.last_modified = o.last_modified;
    r.etag = o.etag;
    r.storage_class = o.storage_class;
    r.restore_status = o.restore_status;
    // The stored checksum is shown only if asked for, and it is still absent when the object was
    // uploaded without one.
    if (params.checksum_mode) r.checksum.checksum_crc32c = o.checksum_crc32c;
    r.object_metadata = o.user_metadata;
    co_return r;
}

namespace {

asio::awaitable<oc::Result<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError>> start_put(
    SharedState s, FakeOperation op, std::string bucket, std::string key, FakePutRequest::Mode mode,
    std::uint64_t existing, oc::PutObjectParams params) {
    Params p;
    // A new object has no existing size to report, so the parameter is logged only for overwrite
    // and append.
    if (op != FakeOperation::PutObject) p.emplace_back("existing_size", std::to_string(existing));
    if (params.storage_class) p.emplace_back("storage_class", *params.storage_class);
    if (params.trailing_checksums == oc::PutObjectTrailingChecksums::Enabled) p.emplace_back("checksum_algorithm", "CRC32C");
    if (params.if_match) p.emplace_back("if_match", params.if_match->as_str());
    add_metadata_params(p, params.object_metadata);
    add_header_params(p, params.custom_headers);
    FakeRequest request{op, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::PutObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    // Compares the tag before any data is accepted. A missing object or bucket fails the condition
    // too, since there is no tag to match.
    if (params.if_match && op != FakeOperation::PutObject) {
        std::lock_guard lk(s->mu);
        auto* cur = s->find(bucket, key);
        if (!cur || cur->obj.etag != *params.if_match)
            co_return std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::PreconditionFailed));
    }
    co_return std::make_unique<FakePutRequest>(s, std::move(bucket), std::move(key), mode, existing, std::move(params));
}

// One-request uploads: the checks a store makes, then the new version.
oc::Result<oc::PutObjectResult, oc::PutObjectError> put_whole(State& s, const std::string& bucket,
                                                              const std::string& key,
                                                              const oc::PutObjectSingleParams& params, Bytes data,
                                                              bool one_request) {
    using R = oc::Result<oc::PutObjectResult, oc::PutObjectError>;
    // Called with the mutex held, so nothing can change the object between the condition check and
    // the store.
    auto* bd = s.bucket(bucket);
    if (!bd) return R(std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::NoSuchBucket)));
    if (params.if_match) {
        auto* cur = s.find(bucket, key);
        // A missing object is reported as NoSuchKey here, while the buffered uploads answer the
        // same case with PreconditionFailed.
        if (!cur) return R(std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::NoSuchKey)));
        if (cur->obj.etag != *params.if_match)
            return R(std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::PreconditionFailed)));
    }
    // Compared before anything is written, so an upload with a wrong checksum leaves the old
    // version in place.
    if (params.checksum && !checksum_matches(*params.checksum, data.span()))
        return R(std::unexpected(ObjectClientError<oc::PutObjectError>(oc::PutObjectError::BadChecksum)));
    // A file larger than one part goes up in parts; a single request is one part.
    auto parts = one_request ? std::vector<std::size_t>{data.size()} : part_sizes(data.size(), s.config.write_part_size);
    // The index follows the order of the checksum variant's alternatives, so reordering them would
    // change which uploads have a CRC32C stored with the object.
    bool crc = params.checksum && params.checksum->index() == 1;
    auto etag = s.store(*bd, key, std::move(data), parts, params.object_metadata, params.storage_class, crc);
    return oc::PutObjectResult{etag, std::nullopt, std::nullopt};
}

Params single_params(const oc::PutObjectSingleParams& params) {
    Params p;
    if (params.storage_class) p.emplace_back("storage_class", *params.storage_class);
    if (params.if_match) p.emplace_back("if_match", params.if_match->as_str());
    // The log holds the name of the algorithm and not the checksum value.
    if (params.checksum) p.emplace_back("checksum", checksum_algorithm_name(oc::checksum_algorithm_of(*params.checksum)));
    add_metadata_params(p, params.object_metadata);
    add_header_params(p, params.custom_headers);
    return p;
}

}  // namespace

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> FakeObjectClient::put_object(
    std::string bucket, std::string key, oc::PutObjectParams params) {
    co_return co_await start_put(s_, FakeOperation::PutObject, std::move(bucket), std::move(key),
                                 FakePutRequest::Mode::New, 0, std::move(params));
}

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> FakeObjectClient::put_object_overwrite(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    co_return co_await start_put(s_, FakeOperation::PutObjectOverwrite, std::move(bucket), std::move(key),
                                 FakePutRequest::Mode::Overwrite, existing_size, std::move(params));
}

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> FakeObjectClient::put_object_append(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    co_return co_await start_put(s_, FakeOperation::PutObjectAppend, std::move(bucket), std::move(key),
                                 FakePutRequest::Mode::Append, existing_size, std::move(params));
}

oc::Task<oc::PutObjectResult, oc::PutObjectError> FakeObjectClient::put_object_single(std::string bucket,
                                                                                      std::string key,
                                                                                      oc::PutObjectSingleParams params,
                                                                                      Bytes contents) {
    auto s = s_;
    auto p = single_params(params);
    p.emplace_back("size", std::to_string(contents.size()));
    FakeRequest request{FakeOperation::PutObjectSingle, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::PutObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    std::lock_guard lk(s->mu);
    co_return put_whole(*s, bucket, key, params, std::move(contents), true);
}

oc::Task<oc::PutObjectResult, oc::PutObjectError> FakeObjectClient::put_object_from_file(
    std::string bucket, std::string key, oc::PutObjectSingleParams params, orvek_base::SharedFile file,
    std::uint64_t size) {
    auto s = s_;
    auto p = single_params(params);
    p.emplace_back("size", std::to_string(size));
    FakeRequest request{FakeOperation::PutObjectFromFile, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::PutObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    std::vector<std::uint8_t> buf(size);
    // The file is read after the gate and the latency, so a test can change it while the call is
    // held and see the new bytes uploaded. Reading happens before the mutex is taken, so disk
    // access does not hold up other calls.
    if (auto r = file->read_exact_at(buf, 0); !r)
        co_return std::unexpected(S3RequestError::internal_text("failed to read the file to upload: " + r.error().message()));
    std::lock_guard lk(s->mu);
    // Passing false lets the size decide: up to write_part_size the object gets a plain MD5, and
    // beyond that the multipart form.
    co_return put_whole(*s, bucket, key, params, Bytes::from_vector(std::move(buf)), false);
}

oc::Task<std::unique_ptr<oc::PutObjectFileStream>, oc::PutObjectError> FakeObjectClient::put_object_from_file_streaming(
    std::string bucket, std::string key, oc::PutObjectSingleParams params,
    std::optional<oc::ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) {
    auto s = s_;
    auto p = single_params(params);
    if (checksum_algorithm) p.emplace_back("checksum_algorithm", checksum_algorithm_name(*checksum_algorithm));
    FakeRequest request{FakeOperation::PutObjectFromFileStreaming, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::PutObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    if (auto bad = invalid_key(key)) co_return std::unexpected(std::move(*bad));
    // Nothing is stored or counted yet. The stream opens its multipart upload with the first full
    // part, and the bucket is looked up only on completion.
    co_return std::make_unique<FakeFileStream>(s, std::move(bucket), std::move(key), std::move(params),
                                               std::move(checksum_algorithm), std::move(file));
}

oc::Task<oc::GetObjectAttributesResult, oc::GetObjectAttributesError> FakeObjectClient::get_object_attributes(
    std::string bucket, std::string key, std::optional<std::size_t> max_parts,
    std::optional<std::size_t> part_number_marker, std::vector<oc::ObjectAttribute> object_attributes) {
    auto s = s_;
    Params p;
    if (max_parts) p.emplace_back("max_parts", std::to_string(*max_parts));
    if (part_number_marker) p.emplace_back("part_number_marker", std::to_string(*part_number_marker));
    FakeRequest request{FakeOperation::GetObjectAttributes, bucket, key, std::move(p)};
    auto fault = co_await enter<oc::GetObjectAttributesError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    if (!s->bucket(bucket))
        co_return std::unexpected(ObjectClientError<oc::GetObjectAttributesError>(oc::GetObjectAttributesError::NoSuchBucket));
    auto* st = s->find(bucket, key);
    if (!st)
        co_return std::unexpected(ObjectClientError<oc::GetObjectAttributesError>(oc::GetObjectAttributesError::NoSuchKey));
    const auto& o = st->obj;
    oc::GetObjectAttributesResult r;
    // Fills only the fields asked for, so an attribute left out of the request stays absent in the
    // result.
    for (auto a : object_attributes) {
        switch (a) {
            case oc::ObjectAttribute::ETag: r.etag = o.etag; break;
            case oc::ObjectAttribute::Checksum:
                r.checksum = oc::Checksum{};
                r.checksum->checksum_crc32c = o.checksum_crc32c;
                break;
            case oc::ObjectAttribute::ObjectParts:
                // An object sent in one request has no part count, and object_parts then stays
                // absent even though it was asked for.
                if (o.parts_count) {
                    r.object_parts = oc::GetObjectAttributesParts{};
                    r.object_parts->total_parts_count = *o.parts_count;
                }
                break;
            case oc::ObjectAttribute::StorageClass: r.storage_class = o.storage_class.value_or("STANDARD"); break;
            case oc::ObjectAttribute::ObjectSize: r.object_size = o.data.size(); break;
        }
    }
    co_return r;
}

oc::Task<oc::RenameObjectResult, oc::RenameObjectError> FakeObjectClient::rename_object(std::string bucket,
                                                                                        std::string src_key,
                                                                                        std::string dest_key,
                                                                                        oc::RenameObjectParams params) {
    auto s = s_;
    Params p{{"dest_key", dest_key}};
    if (params.if_none_match) p.emplace_back("if_none_match", *params.if_none_match);
    if (params.if_match) p.emplace_back("if_match", params.if_match->as_str());
    if (params.if_source_match) p.emplace_back("if_source_match", params.if_source_match->as_str());
    if (params.client_token) p.emplace_back("client_token", *params.client_token);
    if (params.recursive) p.emplace_back("recursive", "true");
    add_header_params(p, params.custom_headers);
    FakeRequest request{FakeOperation::RenameObject, bucket, src_key, std::move(p)};
    auto fault = co_await enter<oc::RenameObjectError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    using E = ObjectClientError<oc::RenameObjectError>;
    std::lock_guard lk(s->mu);
    if (!s->supports(FakeExtension::Rename)) co_return std::unexpected(E(oc::RenameObjectError::NotImplementedError));
    auto* bd = s->bucket(bucket);
    if (!bd) co_return std::unexpected(E(oc::RenameObjectError::NoSuchBucket));
    if (dest_key.size() > 1024) co_return std::unexpected(E(oc::RenameObjectError::KeyTooLong));
    // Built once for all the condition checks below. The error names the kind of condition, which
    // is derived from the request's parameters.
    auto refused = E(oc::RenameObjectError::precondition_failed(oc::precondition_type_of(params)));

    std::vector<std::string> sources;
    if (params.recursive) {
        // The keys are collected first because the loop at the end takes entries out of the map,
        // which would invalidate an iterator standing on them.
        for (auto it = bd->objects.lower_bound(src_key); it != bd->objects.end() && it->first.starts_with(src_key); ++it)
            sources.push_back(it->first);
    } else if (bd->objects.contains(src_key)) {
        sources.push_back(src_key);
    }
    if (sources.empty()) co_return std::unexpected(E(oc::RenameObjectError::KeyNotFound));
    if (!params.recursive) {
        const auto& src = bd->objects.at(src_key).obj;
        // The condition on the source is checked before those on the destination.
        if (params.if_source_match && *params.if_source_match != src.etag) co_return std::unexpected(refused);
        auto dest = bd->objects.find(dest_key);
        // A star refuses any existing destination, while a tag refuses only the object that
        // carries it.
        if (params.if_none_match && dest != bd->objects.end() &&
            (*params.if_none_match == "*" || *params.if_none_match == dest->second.obj.etag.as_str()))
            co_return std::unexpected(refused);
        // Here the destination must exist and carry the tag, so renaming to a free key fails the
        // condition.
        if (params.if_match && (dest == bd->objects.end() || dest->second.obj.etag != *params.if_match))
            co_return std::unexpected(refused);
    } else if (params.if_none_match == "*") {
        auto it = bd->objects.lower_bound(dest_key);
        if (it != bd->objects.end() && it->first.starts_with(dest_key)) co_return std::unexpected(refused);
    }
    for (const auto& from : sources) {
        auto node = bd->objects.extract(from);
        // Keeps what follows the source prefix: from "a/" to "b/", the key "a/x/1" becomes
        // "b/x/1". In a plain rename nothing follows, so the result is dest_key itself.
        std::string to = dest_key + from.substr(src_key.size());
        // Moves the whole entry, so annotations, tag and modification time go with the object. An
        // object already at the destination is replaced together with its annotations.
        bd->objects.insert_or_assign(std::move(to), std::move(node.mapped()));
    }
    co_return oc::RenameObjectResult{};
}

oc::Task<std::optional<oc::LockLease>, oc::LockError> FakeObjectClient::acquire_lock(std::string bucket,
                                                                                     std::string key,
                                                                                     oc::LockMode mode,
                                                                                     std::string uid,
                                                                                     std::string owner) {
    auto s = s_;
    FakeRequest request{FakeOperation::AcquireLock, bucket, key, lock_params(mode, uid, owner)};
    auto fault = co_await enter<oc::LockError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    if (!s->supports(FakeExtension::Locks)) co_return std::unexpected(locks_not_implemented());
    auto* bd = s->bucket(bucket);
    if (!bd) co_return std::unexpected(S3RequestError::internal_text("S3 error NoSuchBucket (404): The specified bucket does not exist"));
    // Leases that ran out are dropped first, so a client that stopped refreshing does not block
    // others for longer than lock_lease.
    auto& holders = live_holders(*bd, key);
    // Shared holders get along with each other; a conflict needs one exclusive side. The caller's
    // own hold is skipped, so it can turn a shared lock into an exclusive one if nobody else holds
    // the key. An empty result means the lock is taken, which is not an error.
    for (const auto& [other, h] : holders) {
        if (other == uid) continue;
        if (mode == oc::LockMode::Exclusive || h.mode == oc::LockMode::Exclusive) co_return std::optional<oc::LockLease>{};
    }
    // Acquiring again under the same uid replaces mode and owner and starts a fresh lease.
    holders[uid] = LockHolder{mode, owner, orvek_base::mono_now() + s->config.lock_lease};
    co_return oc::LockLease{s->config.lock_lease};
}

oc::Task<bool, oc::LockError> FakeObjectClient::refresh_lock(std::string bucket, std::string key, oc::LockMode mode,
                                                             std::string uid, std::string owner) {
    auto s = s_;
    FakeRequest request{FakeOperation::RefreshLock, bucket, key, lock_params(mode, uid, owner)};
    auto fault = co_await enter<oc::LockError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    if (!s->supports(FakeExtension::Locks)) co_return std::unexpected(locks_not_implemented());
    auto* bd = s->bucket(bucket);
    if (!bd) co_return false;
    auto& holders = live_holders(*bd, key);
    auto it = holders.find(uid);
    // A lease that has run out was removed just above, so it cannot be revived here: the caller
    // gets false and has to acquire the lock anew. The same answer is given when another owner
    // name holds the uid.
    if (it == holders.end() || it->second.owner != owner) co_return false;
    // Only the expiry changes. The mode stays as it was acquired, whatever mode this call names.
    it->second.expiry = orvek_base::mono_now() + s->config.lock_lease;
    co_return true;
}

oc::Task<void, oc::LockError> FakeObjectClient::release_lock(std::string bucket, std::string key, oc::LockMode mode,
                                                             std::string uid, std::string owner) {
    auto s = s_;
    FakeRequest request{FakeOperation::ReleaseLock, bucket, key, lock_params(mode, uid, owner)};
    auto fault = co_await enter<oc::LockError>(s, std::move(request));
    if (fault) co_return std::unexpected(std::move(*fault));
    std::lock_guard lk(s->mu);
    if (!s->supports(FakeExtension::Locks)) co_return std::unexpected(locks_not_implemented());
    // Releasing is forgiving: a missing bucket or a uid that holds nothing still succeeds, so a
    // caller can release a lock whose lease has already run out.
    if (auto* bd = s->bucket(bucket)) {
        auto& holders = live_holders(*bd, key);
        holders.erase(uid);
        // Removes the empty entry that live_holders may have created. The reference must not be
        // used after this.
        if (holders.empty()) bd->locks.erase(key);
    }
    co_return oc::Result<void, oc::LockError>{};
}

}  // namespace orvek_testing
