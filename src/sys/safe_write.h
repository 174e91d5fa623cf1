// Safe writes: each destination is written to a temporary file in its own
// directory and renamed over it only when complete, so that a failure or an
// interrupt never leaves a half-written file under the destination's name.
// The temporary files of a run are removed on SIGINT, SIGTERM, SIGHUP and
// SIGPIPE.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fault.h"

struct TempFile {
    std::string path;         // the temporary file
    std::string destination;  // where it goes when complete
    std::FILE* stream = nullptr;
    // The stream's buffer, a block of frames' size: with stdio's 4 KiB, each
    // block written went out as the buffer's remainder and then the rest.
    std::unique_ptr<char[]> buffer;
    int slot = -1;            // its place in the interrupt cleanup list
    // Where its bytes start in the file: past what standard output held
    // before (openDirect), else 0. The header is mended relative to it.
    long long origin = 0;
    // A regular file was at the destination when this was created.
    bool replaces = false;
};

// Removes the temporary files of the run on SIGINT, SIGTERM, SIGHUP and
// SIGPIPE, then ends the process as the signal would have: a closed output
// pipe (`| head`) ends the run as it ends cp or cat, with no file left half
// written. A signal the process was started with ignored (SIGINT in a
// background job, SIGHUP under nohup, SIGPIPE) stays ignored; a closed pipe
// is then a write failure (EPIPE). SIGXFSZ is ignored: past a file size
// limit (`ulimit -f`) a write then fails with EFBIG, which is reported like
// any refused write, and the temporary file goes, where the signal would
// have killed the run and left it behind.
void installInterruptCleanup();

// Creates the temporary file beside `destination` (through a symbolic link,
// beside the file it names, which it will replace; temp.destination is that
// file), with the permissions a newly created file gets, or, replacing one,
// its permissions (and owner, group and extended attributes where
// permitted). Its name is `.NAME.toralune-XXXXXX`, NAME cut short where the
// whole would pass the file system's longest name. False with errno set on
// failure: Fault::createDestination (ENOENT for a link that leads nowhere).
Failure createTemp(const std::string& destination, TempFile& temp);

// A symbolic link that leads to nothing (through any others). Written
// through, it would create a file wherever it points; it is refused, as cp
// refuses it.
bool isDanglingLink(const std::string& path);

// A destination that is no regular file (a pipe, /dev/null, a terminal) is
// written directly: there is nothing to rename over. commitTemp then only
// closes it. Standard output that is no file is written through its own
// descriptor (a dup of it); standard output that is a regular file, where
// its descriptor stands (openStandardFile). Fails as createTemp does.
Failure openDirect(const std::string& destination, TempFile& temp);

// Closes the temporary file and renames it over the destination; without
// `replace`, an existing destination is left alone and the call fails with
// Fault::destinationExists. Else a failure is Fault::writeDestination with
// its errno (the temporary file is then removed).
Failure commitTemp(TempFile& temp, bool replace);

// Closes and removes the temporary file.
void abandonTemp(TempFile& temp);

// Files that go into place together, all or none: a cue sheet and the files
// it names, where a new sheet beside an old file (or the other way round)
// would have the next run convert a file a second time. Each is complete and
// closed when it joins; commitGroup renames them in, and when one rename
// fails it takes back those already in, so that their directory holds the
// old set or the new one. Left uncommitted, the group's files are removed.
struct CommitGroup {
    std::mutex lock;  // a sheet's files are finished on several threads
    std::vector<TempFile> members;
    std::vector<std::string> names;  // each member's destination as the user named it
    CommitGroup() = default;
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;
    ~CommitGroup();
};

// Flushes and closes the temporary file and adds it to the group, `name`
// being its destination as the user named it (through a link, the temporary
// file goes where the link points); a
// destination written directly is only closed (nothing can take it back).
// A failed write is Fault::writeDestination (the temporary file is removed).
Failure addToGroup(CommitGroup& group, TempFile& temp, const std::string& name);

// Renames every member over its destination (without `replace`, an existing
// destination makes it fail with Fault::destinationExists). A file replaced
// is kept under its replacement's hidden temporary name until the whole set
// is in, then removed: where the file system swaps two names in one step
// (RENAME_EXCHANGE), the destination is never missing; elsewhere the old
// file is kept through a hard link, or, without links, renamed aside first.
// Signals that end the run wait until the set is in or taken back. A
// failure's detail is the name (as the user named it) of the destination
// that could not be renamed; the group's files are then removed and every
// destination is as it was.
Failure commitGroup(CommitGroup& group, bool replace);

// Removes the group's temporary files.
void abandonGroup(CommitGroup& group);
