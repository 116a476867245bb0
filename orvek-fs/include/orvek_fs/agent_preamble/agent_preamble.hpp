#pragma once
// The banner block overlaid on agent instruction files ("CLAUDE.md", "AGENTS.md",
// ".cursorrules" at the mount root). It tells the agent that the block is injected, not
// stored, and how to edit the file. It is never written to the store: reads of a target show
// the block in front of the stored content, content written back loses a leading block, and
// the size reported for a target counts the block.
//
// Size rule: for a target, the reported size is the stored size plus `overlay_extra`, so the
// bytes served must be exactly `compose(stored content)`; compose therefore always adds the
// block and removes nothing (a block that the stored content itself begins with stays visible
// below the injected one).
//
// Thread safety: immutable after construction; every operation may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvek_base/bytes.hpp"
#include "orvek_fs/superblock/superblock.hpp"

namespace orvek_fs::agent_preamble {

using orvek_base::Bytes;
using ByteView = std::span<const std::uint8_t>;

class AgentPreamble final : public superblock::SizeOverlay {
public:
    // Length of the BEGIN line with its LF, which a block always starts with.
    static constexpr std::size_t kBeginLineLen = 75;
    // Length of the END line with its LF.
    static constexpr std::size_t kEndLineLen = 81;
    // A target is read for stripping only up to this size; a block ends within it.
    static constexpr std::uint64_t kMaxStripBytes = 16 * 1024 * 1024;

    // `targets`: full object keys (mount prefix included) of the files that get the block.
    AgentPreamble(std::string_view rendered, std::unordered_set<std::string> targets);

    const Bytes& block() const noexcept { return block_; }
    const std::unordered_set<std::string>& targets() const noexcept { return targets_; }

    // Exact, case-sensitive membership of the whole key.
    bool is_target(std::string_view full_key) const;
    // True when `head` begins with the BEGIN line: the only case in which `strip` can remove
    // anything. A caller can test the first kBeginLineLen bytes of a file before reading more.
    static bool starts_with_marker(ByteView head) noexcept;
    // `body` without a leading block (a view into `body`): from offset 0 the BEGIN line, then
    // the first END line found within the first kMaxStripBytes bytes, and one LF after it.
    // Anything else is returned unchanged.
    static ByteView strip(ByteView body) noexcept;
    // The block followed by `body`: what a read of a target serves.
    Bytes compose(ByteView body) const;
    // A copy of `strip(body)`: what is stored when a target is written.
    static std::vector<std::uint8_t> strip_leading(ByteView body);

    // The block's length for a target, else 0; independent of the file's content.
    std::uint64_t overlay_extra(std::string_view full_key) const override;
    std::string debug_string() const override;

private:
    Bytes block_;
    std::unordered_set<std::string> targets_;
};

}  // namespace orvek_fs::agent_preamble
