#pragma once
// Inode numbers of the annotation tree (the files that show object annotations). Entries get
// numbers of their own, outside the inode table, on first use; entries nobody touched for
// five minutes are forgotten, at most once a minute.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "orvek_base/clock.hpp"
#include "orvek_base/error.hpp"

namespace orvek_fs::annotation_ns {

// The root of the tree; every number from here up is an annotation entry's.
inline constexpr std::uint64_t kAnnotationRootIno = 0xFFFFFFFF80000000ull;
// Never handed out: reaching it means the numbers are used up.
inline constexpr std::uint64_t kExhaustedIno = 0xFFFFFFFFFFFFFFFFull;

inline bool is_annotation_ino(std::uint64_t ino) noexcept { return ino >= kAnnotationRootIno; }

struct AnnNode {
    struct Root {
        friend bool operator==(const Root&, const Root&) = default;
    };
    // A directory mirroring the object directory at `key_path`.
    struct Dir {
        std::string key_path;
        friend bool operator==(const Dir&, const Dir&) = default;
    };
    // One annotation (or an aggregate view) of the object at `object`.
    struct File {
        std::string object;
        std::string name;
        friend bool operator==(const File&, const File&) = default;
    };
    std::variant<Root, Dir, File> v;
    friend bool operator==(const AnnNode&, const AnnNode&) = default;
};

class AnnotationSpaceExhausted final : public orvek_base::DynError {
public:
    std::string to_string() const override { return "annotation inode space exhausted"; }
    std::string debug_string() const override { return "AnnotationSpaceExhausted"; }
};

class AnnotationNamespace {
public:
    static constexpr auto kIdle = std::chrono::seconds(300);
    static constexpr auto kSweepInterval = std::chrono::seconds(60);

    AnnotationNamespace();

    // The number of `name` under `parent`, made with `node` on first use (a known entry keeps
    // its first node).
    std::expected<std::uint64_t, AnnotationSpaceExhausted> intern(std::uint64_t parent, std::string name, AnnNode node);
    std::optional<AnnNode> get(std::uint64_t ino);
    std::optional<std::uint64_t> parent_of(std::uint64_t ino) const;
    // Records once which inode the tree's root hangs under; later calls change nothing.
    void set_root_parent(std::uint64_t parent);

    // Moves the counter (tests of the end of the number space).
    void set_next_ino_for_test(std::uint64_t next);

private:
    struct Entry {
        AnnNode node;
        std::uint64_t parent = 0;
        std::string name;
        orvek_base::MonoTime touched;
    };
    void maybe_sweep(orvek_base::MonoTime now);

    // Never held while waiting for anything else.
    mutable std::mutex mu_;
    std::uint64_t next_ino_;
    std::unordered_map<std::uint64_t, Entry> by_ino_;
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t, std::less<>> by_parent_name_;
    std::unordered_map<std::uint64_t, std::uint64_t> parent_of_;
    orvek_base::MonoTime last_sweep_;
};

}  // namespace orvek_fs::annotation_ns
