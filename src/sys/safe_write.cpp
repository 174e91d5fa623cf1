#include "sys/safe_write.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "sys/byte_io.h"
#include "sys/job_limit.h"
#include "sys/standard_streams.h"

namespace {

// What failed, with the errno the call that failed left.
Failure failedWith(Fault fault) {
    return {fault, errno, {}};
}

// The cleanup list is read by the signal handler, so it is a fixed array of
// slots claimed with atomics, with the paths in place: no allocation, no lock.
// A cue sheet's files wait for each other (CommitGroup): beside the files in
// progress, those of the sheets in progress, up to 99 tracks' each.
constexpr int SLOTS = int(MOST_JOBS) + 4 + 256;
enum : int { FREE = 0, FILLING = 1, LIVE = 2 };

struct CleanupSlot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX] = {};
};

// Constant-initialized: its pages are not touched until a slot is used, so a
// short run does not pay for faulting them in.
constinit CleanupSlot cleanup[SLOTS];

// A slot claimed before the file is created, FILLING until it is (or is
// not): a signal handled on another thread meanwhile waits for it, where
// it would otherwise end the run with the new file on no list.
int claimSlot() {
    for (int i = 0; i < SLOTS; ++i) {
        int expected = FREE;
        if (cleanup[i].state.compare_exchange_strong(expected, FILLING))
            return i;
    }
    return -1;
}

// The slot LIVE with the file's name, or given back where there is none.
void fillSlot(int slot, const std::string& path, bool created) {
    if (slot < 0)
        return;
    if (!created || path.size() >= PATH_MAX) {
        cleanup[slot].state.store(FREE);
        return;
    }
    std::memcpy(cleanup[slot].path, path.c_str(), path.size() + 1);
    cleanup[slot].state.store(LIVE);
}

void unregisterTemp(TempFile& temp) {
    if (temp.slot >= 0)
        cleanup[temp.slot].state.store(FREE);
    temp.slot = -1;
}

// The signals that end a run, whose temporary files go first.
constexpr int CLEANED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void addCleanedSignals(sigset_t& set) {
    for (int s : CLEANED_SIGNALS)
        sigaddset(&set, s);
}

// A block of frames' output (16384 frames of 16-bit stereo) goes out in one
// write through a buffer of this size.
constexpr std::size_t WRITE_BUFFER_SIZE = 64 << 10;

// `.NAME.toralune-XXXXXX`: the dot and this make 17 bytes around NAME.
constexpr char TEMP_SUFFIX[] = ".toralune-XXXXXX";
constexpr std::size_t TEMP_DECORATION = 1 + sizeof TEMP_SUFFIX - 1;

// NAME as it fits in the temporary name within the directory's longest name
// (255 on most file systems), cut where no UTF-8 character is split.
std::string tempStem(const std::string& dir, const std::string& base) {
    long longest = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    std::size_t most = std::size_t(longest > 0 ? longest : NAME_MAX);
    if (base.size() + TEMP_DECORATION <= most)
        return base;
    std::size_t keep = most > TEMP_DECORATION ? most - TEMP_DECORATION : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        --keep;
    return base.substr(0, keep);
}

// While a set of files goes into place (commitGroup), a signal that ends the
// run waits: removing its temporary files then would delete the old files
// kept under their names, with only part of the new set in. Sets commit on
// several threads at once; the last one out ends the run.
std::atomic<int> committing{0};
std::atomic<int> deferredSignal{0};

extern "C" void removeTempsAndDie(int signal) {
    if (committing.load() > 0) {
        deferredSignal.store(signal);
        // The last set may have gone in between the two: then no one else
        // takes the signal up.
        if (committing.load() > 0 || deferredSignal.exchange(0) == 0)
            return;
    }
    for (CleanupSlot& slot : cleanup) {
        // Filled on a thread that has these signals blocked: it goes on.
        while (slot.state.load() == FILLING) {
        }
        if (slot.state.load() == LIVE)
            unlink(slot.path);
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

mode_t creationMode() {
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// The extended attributes of the file replaced (its ACLs, the user's own
// attributes) go to the new one, each where the system lets us set it.
void copyAttributes(const char* from, int to) {
    ssize_t size = listxattr(from, nullptr, 0);
    std::vector<char> names(size > 0 ? std::size_t(size) : 0);
    size = size > 0 ? listxattr(from, names.data(), names.size()) : -1;
    std::vector<char> value;
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        ssize_t length = getxattr(from, name, nullptr, 0);
        if (length < 0)
            continue;
        value.resize(std::size_t(length));
        length = getxattr(from, name, value.data(), value.size());
        if (length >= 0)
            (void)fsetxattr(to, name, value.data(), std::size_t(length), 0);
    }
}

} // namespace

void installInterruptCleanup() {
    creationMode();  // umask is read once, before any thread starts
    struct sigaction action {};
    action.sa_handler = removeTempsAndDie;
    sigemptyset(&action.sa_mask);
    addCleanedSignals(action.sa_mask);
    for (int s : CLEANED_SIGNALS) {
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

bool isDanglingLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Failure createTemp(const std::string& requested, TempFile& temp) {
    // Through a link, the file it names is replaced, and the link kept.
    std::string destination = requested;
    struct stat link {};
    if (lstat(requested.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(requested.c_str(), nullptr);
        if (real == nullptr)
            return failedWith(Fault::createDestination);
        destination = real;
        std::free(real);
    }
    std::size_t slash = destination.rfind('/');
    std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
    std::string pattern = dir + "." + tempStem(dir, base) + TEMP_SUFFIX;
    // Signals wait while the file exists but is not yet on the cleanup list.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    addCleanedSignals(blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int slot = claimSlot();
    int fd = mkstemp(pattern.data());
    int error = errno;
    fillSlot(slot, pattern, fd >= 0);
    if (fd < 0 || pattern.size() >= PATH_MAX)
        slot = -1;
    errno = error;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0)
        return failedWith(Fault::createDestination);
    temp.path = pattern;
    temp.destination = destination;
    temp.slot = slot;
    // A file replaced keeps its permissions (a private one stays private)
    // and, where the system lets us, its owner, group and extended
    // attributes, as one written over in place would; a new one gets what
    // creating it would give.
    struct stat old {};
    mode_t mode = creationMode();
    if (stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        temp.replaces = true;
        mode = old.st_mode & 0777;
        // Where that is not permitted, the file is ours, as any we create.
        bool owned = fchown(fd, old.st_uid, old.st_gid) == 0 || fchown(fd, (uid_t)-1, old.st_gid) == 0;
        (void)owned;
        copyAttributes(destination.c_str(), fd);
    }
    if (fchmod(fd, mode) != 0 || (temp.stream = fdopen(fd, "wb")) == nullptr) {
        int error = errno;
        close(fd);
        unlink(temp.path.c_str());
        unregisterTemp(temp);
        errno = error;
        return failedWith(Fault::createDestination);
    }
    // Without the buffer (no memory for it), stdio's own serves.
    temp.buffer.reset(new (std::nothrow) char[WRITE_BUFFER_SIZE]);
    if (temp.buffer != nullptr)
        std::setvbuf(temp.stream, temp.buffer.get(), _IOFBF, WRITE_BUFFER_SIZE);
    return {};
}

Failure openDirect(const std::string& destination, TempFile& temp) {
    temp.path.clear();
    temp.destination = destination;
    temp.origin = 0;
    temp.stream = openStandardStream(destination.c_str(), STDOUT_FILENO, "wb");
    if (temp.stream == nullptr && errno == 0)
        temp.stream = openStandardFile(destination.c_str(), temp.origin);
    if (temp.stream == nullptr && errno == 0)
        temp.stream = std::fopen(destination.c_str(), "wb");
    return temp.stream != nullptr ? Failure{} : failedWith(Fault::createDestination);
}

void abandonTemp(TempFile& temp) {
    if (temp.stream != nullptr)
        std::fclose(temp.stream);
    temp.stream = nullptr;
    temp.buffer.reset();
    if (!temp.path.empty())
        unlink(temp.path.c_str());
    unregisterTemp(temp);
}

namespace {

// Renamed over a file, ext4 starts the new file's writeback inside the
// rename, holding the directory's lock, where any of its blocks still wait
// for their space (delayed allocation), so that a crash leaves the old file
// or the whole new one: jobs replacing files in one directory then wait for
// each other's. Started before, the same writeback runs beside the other
// jobs'. Its last block tells: a file whose space was reserved first (a
// long one written at offsets) has no such blocks and gets no writeback
// there, nor here, where it would only slow the run; nor does a file given
// a new name. Only a start: a failure shows where it always did, not here.
bool renameStartsWriteback(int fd) {
    struct statfs fs {};
    struct stat st {};
    if (fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC || fstat(fd, &st) != 0 || st.st_size <= 0)
        return false;
    union {
        struct fiemap map;
        unsigned char room[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
    } last {};
    last.map.fm_start = std::uint64_t(st.st_size - 1);
    last.map.fm_length = 1;
    last.map.fm_extent_count = 1;
    return ioctl(fd, FS_IOC_FIEMAP, &last.map) == 0 && last.map.fm_mapped_extents == 1 &&
           (last.map.fm_extents[0].fe_flags & FIEMAP_EXTENT_DELALLOC) != 0;
}

// Flushes and closes the file; false with errno set (the temporary file is
// then removed).
bool closeTemp(TempFile& temp) {
    std::FILE* stream = temp.stream;
    temp.stream = nullptr;
    // A file written directly may be standard output's, whose offset the
    // next writer goes on from: after the whole file, wherever the last
    // write was (the FLAC encoder ends on its header).
    struct stat st {};
    errno = 0;
    bool written = std::fflush(stream) == 0;
    int error = errno;
    if (written && temp.path.empty() && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode))
        fseeko(stream, 0, SEEK_END);
    if (written && temp.replaces && renameStartsWriteback(fileno(stream)))
        (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = 0;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = errno;
    }
    temp.buffer.reset();
    if (!written) {
        abandonTemp(temp);
        errno = error;
        return false;
    }
    return true;
}

// Renaming "without replace" is one step, so another writer's new
// destination is never replaced. File systems without it get a hard link
// (which fails where the name exists), and those without links (FAT on a
// music player) a check just before the rename.
int renameNoReplace(const char* from, const char* to) {
    int result = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        result = link(from, to);
        if (result == 0) {
            unlink(from);
        } else if (errno == EPERM || errno == EOPNOTSUPP) {
            struct stat st {};
            if (lstat(to, &st) == 0) {
                errno = EEXIST;
                result = -1;
            } else {
                result = std::rename(from, to);
            }
        }
    }
    return result;
}

} // namespace

Failure commitTemp(TempFile& temp, bool replace) {
    if (!closeTemp(temp))
        return failedWith(errno == EEXIST ? Fault::destinationExists : Fault::writeDestination);
    if (temp.path.empty())
        return {};  // written directly
    int result = replace ? std::rename(temp.path.c_str(), temp.destination.c_str())
                         : renameNoReplace(temp.path.c_str(), temp.destination.c_str());
    if (result != 0) {
        int error = errno;
        abandonTemp(temp);
        errno = error;
        return failedWith(errno == EEXIST ? Fault::destinationExists : Fault::writeDestination);
    }
    unregisterTemp(temp);
    return {};
}

CommitGroup::~CommitGroup() {
    abandonGroup(*this);
}

Failure addToGroup(CommitGroup& group, TempFile& temp, const std::string& name) {
    if (!closeTemp(temp))
        return failedWith(Fault::writeDestination);
    if (temp.path.empty())
        return {};  // written directly: in place already
    std::lock_guard<std::mutex> l(group.lock);
    group.members.push_back(std::move(temp));
    group.names.push_back(name);
    temp = TempFile{};  // the group removes it now
    return {};
}

void abandonGroup(CommitGroup& group) {
    std::lock_guard<std::mutex> l(group.lock);
    for (TempFile& temp : group.members)
        abandonTemp(temp);
    group.members.clear();
    group.names.clear();
}

namespace {

// How a member went in, and so how it is taken back.
enum class Placed {
    created,  // no file was there
    swapped,  // the old file is under the member's temporary name
    linked,   // the old file is at `backup` too (a hard link)
    aside,    // the old file was renamed to `backup`
};

struct Undo {
    Placed how = Placed::created;
    std::string backup;
};

bool isDirectory(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool placeReplacing(const TempFile& temp, Undo& undo) {
    const char* from = temp.path.c_str();
    const char* to = temp.destination.c_str();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
            // A swap takes a directory as well, where a rename would refuse.
            if (isDirectory(from)) {
                renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
                errno = EISDIR;
                return false;
            }
            undo.how = Placed::swapped;
            return true;
        }
        if (errno != ENOENT)
            break;
        // Nothing there to keep.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
            undo.how = Placed::created;
            return true;
        }
        if (errno == EINVAL) {
            if (std::rename(from, to) != 0)
                return false;
            undo.how = Placed::created;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // No swap on this file system: the old file is kept under a name of its
    // own beside its temporary one, through a link where there are links.
    // A directory there is refused, as a rename over it would be, not moved
    // aside (a link to it fails as links fail on FAT).
    if (isDirectory(to)) {
        errno = EISDIR;
        return false;
    }
    undo.backup = temp.path + "-old";
    if (link(to, undo.backup.c_str()) == 0) {
        undo.how = Placed::linked;
    } else if (errno == EPERM || errno == EOPNOTSUPP) {
        if (std::rename(to, undo.backup.c_str()) != 0)
            return false;
        undo.how = Placed::aside;
    } else if (errno == ENOENT) {
        undo.backup.clear();
        undo.how = Placed::created;
    } else {
        return false;
    }
    if (std::rename(from, to) == 0)
        return true;
    int error = errno;
    if (undo.how == Placed::linked)
        unlink(undo.backup.c_str());
    else if (undo.how == Placed::aside)
        std::rename(undo.backup.c_str(), to);
    errno = error;
    return false;
}

void takeBack(const TempFile& temp, const Undo& undo) {
    const char* from = temp.path.c_str();
    const char* to = temp.destination.c_str();
    switch (undo.how) {
    case Placed::created:
        std::rename(to, from);
        return;
    case Placed::swapped:
        renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
        return;
    case Placed::linked:
    case Placed::aside:
        std::rename(undo.backup.c_str(), to);
        return;
    }
}

} // namespace

Failure commitGroup(CommitGroup& group, bool replace) {
    std::lock_guard<std::mutex> l(group.lock);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    committing.fetch_add(1);
    std::vector<Undo> undo(group.members.size());
    std::size_t in = 0;
    int error = 0;
    std::string failed;
    for (; in < group.members.size(); ++in) {
        const TempFile& temp = group.members[in];
        bool placed = replace ? placeReplacing(temp, undo[in])
                              : renameNoReplace(temp.path.c_str(), temp.destination.c_str()) == 0;
        if (!placed) {
            error = errno;
            failed = group.names[in];
            break;
        }
    }
    const bool whole = in == group.members.size();
    if (!whole) {
        while (in-- > 0)
            takeBack(group.members[in], undo[in]);
    } else {
        for (std::size_t i = 0; i < group.members.size(); ++i) {
            if (undo[i].how == Placed::swapped)
                unlink(group.members[i].path.c_str());
            else if (undo[i].how != Placed::created)
                unlink(undo[i].backup.c_str());
            unregisterTemp(group.members[i]);
        }
        group.members.clear();
    }
    for (TempFile& temp : group.members)
        abandonTemp(temp);
    group.members.clear();
    group.names.clear();
    const bool last = committing.fetch_sub(1) == 1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (int signal = last ? deferredSignal.exchange(0) : 0; signal != 0)
        removeTempsAndDie(signal);
    errno = error;
    if (whole)
        return {};
    return {error == EEXIST ? Fault::destinationExists : Fault::writeDestination, error, failed};
}
