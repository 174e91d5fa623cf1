#include "safe_write.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "byte_io.h"
#include "cli_options.h"

namespace {

// The cleanup list is read by the signal handler, so it is a fixed array of
// slots claimed with atomics, with the paths in place: no allocation, no lock.
constexpr int SLOTS = int(MOST_JOBS) + 4;
enum : int { FREE = 0, FILLING = 1, LIVE = 2 };

struct CleanupSlot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX] = {};
};

// Constant-initialized: its pages are not touched until a slot is used, so a
// short run does not pay for faulting them in.
constinit CleanupSlot cleanup[SLOTS];

int registerTemp(const std::string& path) {
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SLOTS; ++i) {
        int expected = FREE;
        if (cleanup[i].state.compare_exchange_strong(expected, FILLING)) {
            std::memcpy(cleanup[i].path, path.c_str(), path.size() + 1);
            cleanup[i].state.store(LIVE);
            return i;
        }
    }
    return -1;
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

extern "C" void removeTempsAndDie(int signal) {
    for (CleanupSlot& slot : cleanup)
        if (slot.state.load() == LIVE)
            unlink(slot.path);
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

bool createTemp(const std::string& requested, TempFile& temp) {
    // Through a link, the file it names is replaced, and the link kept.
    std::string destination = requested;
    struct stat link {};
    if (lstat(requested.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(requested.c_str(), nullptr);
        if (real == nullptr)
            return false;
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
    int fd = mkstemp(pattern.data());
    int slot = fd >= 0 ? registerTemp(pattern) : -1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0)
        return false;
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
        return false;
    }
    return true;
}

bool openDirect(const std::string& destination, TempFile& temp) {
    temp.path.clear();
    temp.destination = destination;
    temp.origin = 0;
    temp.stream = openStandardStream(destination.c_str(), STDOUT_FILENO, "wb");
    if (temp.stream == nullptr && errno == 0)
        temp.stream = openStandardFile(destination.c_str(), temp.origin);
    if (temp.stream == nullptr && errno == 0)
        temp.stream = std::fopen(destination.c_str(), "wb");
    return temp.stream != nullptr;
}

void abandonTemp(TempFile& temp) {
    if (temp.stream != nullptr)
        std::fclose(temp.stream);
    temp.stream = nullptr;
    if (!temp.path.empty())
        unlink(temp.path.c_str());
    unregisterTemp(temp);
}

bool commitTemp(TempFile& temp, bool replace) {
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
    errno = 0;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        abandonTemp(temp);
        errno = error;
        return false;
    }
    if (temp.path.empty())
        return true;  // written directly
    int result;
    if (replace) {
        result = std::rename(temp.path.c_str(), temp.destination.c_str());
    } else {
        // Renaming "without replace" is one step, so another writer's new
        // destination is never replaced. File systems without it get a hard
        // link (which fails where the name exists), and those without links
        // (FAT on a music player) a check just before the rename.
        result = renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, temp.destination.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            result = link(temp.path.c_str(), temp.destination.c_str());
            if (result == 0) {
                unlink(temp.path.c_str());
            } else if (errno == EPERM || errno == EOPNOTSUPP) {
                struct stat st {};
                if (lstat(temp.destination.c_str(), &st) == 0) {
                    errno = EEXIST;
                    result = -1;
                } else {
                    result = std::rename(temp.path.c_str(), temp.destination.c_str());
                }
            }
        }
    }
    if (result != 0) {
        int error = errno;
        abandonTemp(temp);
        errno = error;
        return false;
    }
    unregisterTemp(temp);
    return true;
}
