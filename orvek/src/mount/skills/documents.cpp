// The texts of the agent skill documents and of the preamble, as templates. "{orvek_version}"
// and "{generated}" are filled when the skill is rendered; "{annotations_habit}" when the
// preamble is.

#include "mount/skills/documents.hpp"

namespace orvek::skills {

namespace {

// Only a closing parenthesis followed by md and a quote ends this literal, so the shell samples
// keep their quotes and backslashes as typed; in an ordinary literal the \1 of the sed command
// would become a control character. The three dashes follow the opening parenthesis directly
// because YAML front matter has to start on the first line. The description is an unquoted YAML
// value, so a colon followed by a space inside it would break the parse. The file names in the
// table have to equal the paths in skill_templates(), or an agent is sent to a document that does
// not exist.
constexpr std::string_view kSkill = R"md(---
name: orvek
description: Work inside a Talvik Memory workspace, an agent-native FUSE filesystem backed by a Zelto Talvik bucket that outlives the sandbox. Use whenever `findmnt -S orvek` reports a mount, the working tree has a `.orvek/` directory, or the task mentions Talvik Memory, a Memory Bucket or keeping agent memory across sessions. Covers locating the mount, when a write is durable, where to keep long-lived agent memory, reading object metadata, annotating objects with notes for other agents, and searching the whole bucket on the server with `orvek search`.
---

# orvek workspace

You are working in a directory mounted by `orvek`. Every read and write under it is backed by a
remote object bucket, not by local disk: each ordinary file is one object, and directories are
key prefixes. A write is durable once `close()` completes its upload (details in
`references/workspace.md`). Other agents that mount the same bucket see your files, and you
see theirs, so what you leave here is shared and long-lived.

## Find your mount

This skill does not know your bucket or your mount point. Ask the system:

```sh
findmnt -n -o TARGET -S orvek
```

The mount source of every orvek mount is `orvek`, so this prints the mount point. Where
`findmnt` is missing, this portable fallback does the same:

```sh
mount | sed -n 's/^orvek on \(.*\) type [^ ]* (.*)$/\1/p'
```

The reported path is the workspace root, written `<mount-root>` in the references. When
neither command reports anything, no orvek mount exists here and this skill does not apply.

## Working rules

1. **A write reaches the bucket when `close()` returns success** in the process that opened
   the file. A child process writing through a descriptor it inherited gets no such
   guarantee: close the file in the process that opened it. `fsync` does not upload, except on
   an instruction file that carries the preamble. If `close()` fails, rewrite the whole file
   instead of replaying an append. Reading the file back through the mount proves nothing:
   you may be reading your own local staged copy.
2. **Keep what the next session needs in your instruction file.** Put it in the file your
   agent loads at start-up (`CLAUDE.md` for Claude Code, `AGENTS.md` for Codex, Cursor and
   most others), on the mount, so that it survives this sandbox.
3. **Put throwaway output in `/tmp`, not the mount.** Everything written under the mount is
   uploaded and kept; scratch files, build trees and logs only cost time and space there.
4. **Work through the mount, not around it.** Writing the bucket directly, for example with
   `aws s3 cp`, leaves the mount serving stale bytes, and its next upload may overwrite yours.
5. **Keep secrets out of files.** Files on the mount are stored in the bucket and read by
   other agents; never write credentials, tokens or keys into them.

## Which reference to read

| You need | Read |
|---|---|
| The mount root, or how the mount itself looks | `references/navigation.md` |
| Whether a write, rename, chmod or mmap behaves as on local disk; sharing a file with another process | `references/workspace.md` |
| Where to save notes for a later session | `references/memory.md` |
| An object's S3 metadata or tags | `references/metadata.md` |
| Notes on a file for other agents | `references/annotations.md` |
| Which files mention something | `references/search.md` |

Annotations are a tech preview and may be switched off on the server. A note write that
fails with "Operation not supported" is not retried: put the note into a memory file instead.

orvek version: {orvek_version}
generated: {generated}
)md";

// The sed command turns "orvek on /work type fuse (rw)" into "/work": -n silences lines that do
// not match, the group takes the path, spaces included, and \1 prints it. With findmnt, -n drops
// the header and -o TARGET leaves just the mount point, so the output can be used as a path. Both
// commands look for the source name orvek and would find nothing if the mount were given another
// one. The same pair stands in kSkill, so change them together.
constexpr std::string_view kNavigation = R"md(# Navigation

## Locate your mount

```sh
findmnt -n -o TARGET -S orvek
mount | sed -n 's/^orvek on \(.*\) type [^ ]* (.*)$/\1/p'
```

Neither command reveals the bucket, the region or the endpoint: the filesystem source is
always `orvek`. The mount point is the root of the configured key prefix of the bucket.
`ls <mount-root>` lists the top-level objects under that prefix, plus the synthetic `.orvek/`
namespace (for example `.orvek/annot/` for object annotations). Entries under `.orvek/` are
agent surfaces, not objects.

## How to find things

- Project files live under the mount, like any checkout.
- Throwaway output goes outside it, to `/tmp`: writes under the mount are staged locally and
  uploaded to the bucket.
- Agent memory (`CLAUDE.md`, `AGENTS.md`, `MEMORY.md`, project plans) lives under the mount;
  see `references/memory.md`.
- Never keep plaintext credentials in files on the mount.

## Object metadata & tags

Each file's S3 user metadata and tags appear as the read-only extended attributes
`user.s3.meta.*` and `user.s3.tags.*`, filled in by `ls` and `stat`:

```sh
getfattr -d -m - <file>
```

See `references/metadata.md`.

## What you should NOT do

Do not write to the backing bucket behind the mount (for example with `aws s3 cp`). The mount
does not see such writes, and its next upload of the same file overwrites them.
)md";

// The text describes the mount's behaviour and does not set it, so a change to close, fsync,
// rename or locking has to be carried over by hand. That close uploads and fsync does not is also
// told in kSkill and kPreamble; the three files exempt from the fsync rule are listed by name
// here, while the other two texts only describe them. An example of the last upload winning: two
// mounts open the same file, the first closes, then the second; the object now holds the second
// copy whole, the first one's changes are gone, and both closes succeeded.
constexpr std::string_view kWorkspace = R"md(# Workspace semantics

The mount runs in workspace mode: full POSIX writes, through a local staged copy of each file
that is open for writing.

## What happens on open-for-write

1. The object is copied into a staging file in the local store given with `--local`.
2. Reads and writes of that open file go to the staging file.
3. On close the staging file is uploaded as the new version of the object. `fsync` only
   flushes it locally.

What follows from this:

- **Writes are not durable until close.** The upload happens when the process that opened
  the file closes it. A child process that writes through an inherited descriptor and exits
  uploads nothing: close the file in the process that opened it.
- **`fsync` does not upload**, except on the instruction files that carry the preamble
  (`CLAUDE.md`, `AGENTS.md` and `.cursorrules`), where it does.
- **A failed close means a lost write.** When `close()` returns an error, rewrite the whole
  file; do not replay only an append.
- **The local store needs room** for the data being written. The mount warns at start when
  free space there is below its threshold.
- **Writers on one mount share one staged copy**; writers on two mounts do not. Between two
  mounts the last upload wins, and nobody gets an error. A `flock` taken on one mount does not
  help across mounts. Annotation notes behave the same way: the last close wins.

## Rename

`rename(2)` works across the mount through the server's `RenameObject`, atomically. A
destination that a process on this mount holds open is first moved aside. There is no
copy-then-delete fallback: a rename the server refuses fails.

## Unlink, mkdir, rmdir

- `unlink` deletes the object.
- `rmdir` needs an empty directory.
- `mkdir` stores a zero-byte `dir/` marker object, so empty directories and their modes
  survive a remount.

## Permissions, timestamps, and mmap

- `chmod`, `chown` and `utimes` persist as user metadata on the object: pushed at once, or
  with the next upload of a file that has an open writer.
- `mmap` works, through ordinary reads and writes.
- A file that others are reading may be rewritten; readers may see the new bytes part-way.
  There is no snapshot.

## What does NOT work

- Hard links: `link(2)` returns `EPERM`.
- Holes and sparse files: `fallocate(2)` beyond the end of the file returns `EOPNOTSUPP`.
  `posix_fallocate(3)` falls back to writing zeros, which works but costs the full size in the
  staging file and in the upload; avoid it for large sizes.
)md";

constexpr std::string_view kMemory = R"md(# Memory: where to keep agent context

The mount warms well-known agent memory files into its read cache when it starts, so the next
agent finds them on local disk at once. Context that a new session needs at start-up belongs in
the instruction file your agent loads from its project directory. Paths below are relative to
the mount root. Which set is warmed depends on the `--agent` profile of the mount: `claude`,
`codex`, `cursor`, or `auto`, which warms all of them.

## Per-vendor conventions

| Agent | Files and directories |
|---|---|
| Claude Code | `CLAUDE.md`, `.claude/` |
| Codex / generic | `AGENTS.md`, `.agents/`, `MEMORY.md` |
| Cursor | `.cursorrules`, `.cursor/`, `AGENTS.md` |

Files written to these paths are warmed for the next agent. A path outside them is not
warmed unless a manifest given at mount names it.

## What to write here

- Persistent project knowledge: architecture, decisions, conventions, how to build and test.
- Cross-session memory: what was done, what is next, what failed and why.
- Coordination state between agents, for example a `.agents/inbox/` queue of requests.

## What NOT to write here

- Secrets of any kind.
- One-shot scratch output; use `/tmp`.
- Generated artefacts that can be rebuilt.
)md";

// The attribute name is the prefix plus the S3 name: the header x-amz-meta-dataset is read as
// user.s3.meta.dataset, and the tag env as user.s3.tags.env. In the samples, -d prints values
// along with names, -m - lifts getfattr's default name filter, and -n asks for one attribute. The
// heading says "effectively" because setting such an attribute succeeds: an agent that checks just
// the return code would believe it had changed the native metadata, which is why the text spells
// out where the value really goes.
constexpr std::string_view kMetadata = R"md(# Object metadata & tags (xattrs)

S3 user metadata (`x-amz-meta-*`) and object tags are surfaced as extended attributes on
every file of the mount.

## Where to look

| Attribute | Holds | Example |
|---|---|---|
| `user.s3.meta.*` | S3 user metadata | `user.s3.meta.dataset` |
| `user.s3.tags.*` | S3 object tags | `user.s3.tags.env` |

## How to read them

```sh
getfattr -d -m - path/to/file
getfattr -n user.s3.meta.dataset path/to/file
getfattr -n user.s3.tags.env path/to/file
```

Programs can use the `getxattr` and `listxattr` system calls.

## Why this is cheap

Listings and lookups fetch metadata and tags inline, so reading them costs no extra request.
The values are those of the last listing or lookup of the file.

## Writing: effectively READ-ONLY

Both namespaces are effectively READ-ONLY. Setting an attribute under `user.s3.meta.*` or
`user.s3.tags.*` is accepted, but it does not change the object's native metadata or tags:
the value is stored under the mount's private base64-encoded `xattr-` metadata and uploaded
with the next close or sync. Native metadata and tags must be set where the object is
produced.
)md";

// The pipes inside the table are written with a backslash because a bare pipe would end the
// Markdown cell; the sample outside the table needs none. The raw literal passes those backslashes
// through unchanged. A note path is built from three parts: .orvek/annot/, the object's full path,
// then a slash, @ and the name, so the note review on src/auth.rs is
// .orvek/annot/src/auth.rs/@review. The name all is refused for notes because @all is the roll-up.
// The limits of 512 bytes and 1 MiB and the error names are only reported here; they must follow
// whatever enforces them.
constexpr std::string_view kAnnotations = R"md(# Object annotations — durable notes that live with the bytes

Annotations are named notes on any object, stored as Talvik object annotations next to the
object itself. They let one agent leave what it learned about a file for the next agent,
without touching the file.

> **Tech preview.** Annotations may be switched off on the server. While they are off,
> writing a note fails with "Operation not supported" (`ENOTSUP`) and objects show no notes.

Notes live at:

```
.orvek/annot/<object-path>/@<note-name>
```

The object path is the object's complete workspace path, copied exactly. For the file
`data/shard-000.parquet` the note `review` is:

```
.orvek/annot/data/shard-000.parquet/@review
```

The leading `@` marks a note. A wrong object path gives an I/O error or "No such file or
directory". No `mkdir` is needed: the directories exist for every object.

## The habit: read before you edit, write after you reason

Before you change a file, read what others left on it:

```sh
ls .orvek/annot/src/auth.rs/
cat .orvek/annot/src/auth.rs/@all
cat .orvek/annot/src/auth.rs/@review
```

`@all` is a read-only roll-up of every note on the object. After you have worked on the file,
write back what you learned:

```sh
echo 'token refresh races with logout; see issue 42' | tee .orvek/annot/src/auth.rs/@review
```

## Reading and writing

| Action | Command |
|---|---|
| List the notes | `ls .orvek/annot/<path>/` |
| Read all notes | `cat .orvek/annot/<path>/@all` |
| Read one note | `cat .orvek/annot/<path>/@<name>` |
| Create or overwrite | `echo 'text' \| tee .orvek/annot/<path>/@<name>` |
| Append | `echo 'more' \| tee -a .orvek/annot/<path>/@<name>` |
| Delete | `rm .orvek/annot/<path>/@<name>` |

Write with `tee` or `cp` rather than a shell redirection (`>`): a note is stored when it is
closed, and a shell does not report a failure at close, so the note would be lost without a
word. BusyBox `tee` may not report it either; check the note afterwards there. A write
replaces the whole note. Truncating a note to empty deletes it. Concurrent writers do not
merge: the last close wins, so give each agent its own note name, such as
`@review-<agent>`.

## You must know the object first — the namespace is not browsable

`ls .orvek/annot/` fails with "Operation not supported", and a directory prefix lists
nothing. Notes are found per known object only: name the object's full path. `@all` is
read-only.

## Rules

- The object must exist.
- Note names use letters, digits, `_`, `.` and `-`, up to 512 bytes; they may not begin with
  `aws` or `s3`, and may not be `all`. Anything else fails with `EINVAL`.
- A note holds 1 byte to 1 MiB; a larger one fails with `EFBIG`.
- Editing a note never changes the object's bytes.

## Good notes to leave

- `@review`: what you checked, what looks wrong, what is fragile.
- `@gotcha`: a trap the next agent would fall into.
- `@owner` or `@contact`: who or what produces the file.
- `@todo`: work left on this file.

See `SKILL.md` and the sibling references for the rest of the workspace.
)md";

constexpr std::string_view kSearch = R"md(# Searching memory with `orvek search`

With a Memory Bucket, the whole bucket can be searched on the server, over its compressed and
encrypted data at rest, with grep-style flags. Nothing is downloaded to search it. The bucket
name is not visible through the mount: ask whoever set up the workspace, or read it from your
environment. When the workspace is a key prefix of the bucket, pass that prefix with
`--prefix`.

```sh
# Names of objects matching every pattern (all -e patterns must match; RE2 syntax)
orvek search <bucket> -e 'ZEBRA[A-Z]+'

# Matching lines of Markdown files under notes/
orvek search <bucket> --prefix notes/ --ext md -e 'deadline' --content

# Case-insensitive, two lines of context, with columns
orvek search <bucket> -e 'todo' -i -C 2 --content --column

# A match spanning several lines
orvek search <bucket> -U -e '(?s)BEGIN.*END' --content
```

Other flags: `--no-recursive` searches only the top level of the prefix;
`--max-file-size <bytes>` skips larger objects; `--max-total-bytes <bytes>` bounds the bytes
scanned. `--ext` takes the extension with or without the leading dot.

The connection comes from `--endpoint-url` or `ORVEK_ENDPOINT_URL`, `--access-key` or
`ORVEK_ACCESS_KEY`, `--secret-key` or `ORVEK_SECRET_KEY`, `--session-token`, or a
credentials file named by `ORVEK_CREDENTIALS_FILE`.

Output: one key per line, or `name:line[:col]:text` with `--content`. A summary goes to
standard error: `N matches in M files / K scanned`, followed by `/ skipped`, `/ errors` and
`(truncated)` when they apply.

Notes:

- `--prefix` may be a permission boundary: a credential scoped with `memory:prefix` on
  `memory:Search` can only search under its prefix.
- The server leaves out the reserved prefixes `.ostrax/`, `.secrets/` and `.mem/`, and the
  table-state prefixes (`.warehouse/`, `.namespaces/`, `.maintenance/` and table data).
- A truncated result, or one with errors, is partial: do not conclude that something is absent.
- A summary followed by a note that the filters excluded every object means the filters are
  wrong, not that nothing matches.
)md";

// The placeholder is glued to the end of the last bullet, with no space or line break before it,
// because its replacement brings its own leading newline. Filled with kAnnotationsHabit, the list
// gains one more bullet; filled with an empty text, it ends cleanly after "references." with no
// blank line left over. The words "this very file" hold only where the rendered text sits in an
// instruction file that fsync uploads, so the preamble should not be copied into other documents.
constexpr std::string_view kPreamble = R"md(# orvek workspace — read this first

You are working inside an `orvek` mount: a FUSE filesystem backed by a remote Zelto Talvik
bucket. It is your workspace and your memory, and it outlives this sandbox. Files are durable
once they are closed.

## The orvek skill

An `orvek` agent skill is installed in `~/.claude/skills/orvek/` (Claude Code) and
`~/.agents/skills/orvek/` (Codex, Cursor, Gemini CLI, Copilot). Read its `SKILL.md` and its
references before relying on the mount. It is installed on each mount unless disabled with
`ORVEK_INSTALL_SKILL=0`.

## Core rules

- **Writes commit on close.** A file reaches the bucket when `close()` returns success in
  the process that opened it. `fsync` does not upload, except on this very file, where it
  does.
- **Persist memory in the workspace, not just your context.** What the next session needs
  belongs in this file or beside it on the mount; your context ends with the session.
- **Don't assume S3 details.** The bucket, region and endpoint are not visible here; work
  through the mount and the skill's references.{annotations_habit}
)md";

// Adjacent literals are joined by the compiler, so each line break has to be written as \n. The
// first one ends the bullet before the placeholder in kPreamble; the last line has none, as the
// template supplies it. The two leading spaces keep the continuation lines inside the bullet. The
// commands repeat those of kAnnotations and must change with them.
constexpr std::string_view kAnnotationsHabit =
    "\n- **Leave and inherit context via annotations.** Before editing a file, run\n"
    "  `cat .orvek/annot/<file>/@all`; afterwards write what you learned with\n"
    "  `tee .orvek/annot/<file>/@<note>`. \"Operation not supported\" means annotations are off\n"
    "  on the server. See the skill's `references/annotations.md`.";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& skill_templates() {
    // Built once, on the first call, and C++ makes that initialisation safe when several threads
    // arrive together. The views point at string literals, which live as long as the program, so
    // copying a pair copies no text.
    static const std::vector<std::pair<std::string_view, std::string_view>> t = {
        {"SKILL.md", kSkill},
        {"references/navigation.md", kNavigation},
        {"references/workspace.md", kWorkspace},
        {"references/memory.md", kMemory},
        {"references/metadata.md", kMetadata},
        {"references/annotations.md", kAnnotations},
        {"references/search.md", kSearch},
    };
    // The caller gets a reference to the shared list, const so that nobody can alter it for the
    // others.
    return t;
}

// Still holds the "{annotations_habit}" mark; a caller that writes it out unfilled would show the
// mark to the agent.
std::string_view preamble_template() { return kPreamble; }

// Meant for that mark alone: it opens with a newline and has none at its end, so it does not stand
// well as a text of its own.
std::string_view annotations_habit() { return kAnnotationsHabit; }

}  // namespace orvek::skills
