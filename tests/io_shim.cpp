// Preloaded into the real binary by tests that need the system to fail in
// ways a test cannot arrange otherwise:
//   TORALUNE_SHIM_FAIL_PREAD_AT=N  a pread reaching file offset N fails (EIO)
//   TORALUNE_SHIM_STAT_SIZE=N      fstat reports regular files as N bytes long
//                                  (a file still growing, some FUSE files)
//   TORALUNE_SHIM_FAIL_OPEN=PREFIX opening a path that starts so fails (EACCES)
//   TORALUNE_SHIM_FAIL_OPENDIR=NAME opening a directory by this name below
//                                  an open one (openat) fails (EACCES): a
//                                  directory its owner shut, which root
//                                  (as the tests run) could read anyway
//   TORALUNE_SHIM_CUT_MAPPED_TO=N  the first file mapped read-only is cut to N
//                                  bytes once mapped (another process
//                                  truncating the source mid-run)
//   TORALUNE_SHIM_CUT_WRITTEN_TO=N  the file written at offsets (pwrite) is
//                                  cut to N bytes after its eighth such
//                                  write (another process truncating the
//                                  destination mid-run)
//   TORALUNE_SHIM_COPY_RANGE_TO=N  copy_file_range copies no further than
//                                  source offset N, and there returns 0 (as
//                                  for a file that reads short of its size)
//   TORALUNE_SHIM_COPY_RANGE_ERRNO=E  ... or there fails with errno E
//   TORALUNE_SHIM_SIGNAL_IN_MKSTEMP=S  once mkstemp has made its file, the
//                                  process is sent signal S, and the caller
//                                  held a while, so that another thread
//                                  handles it before the file is recorded
//   TORALUNE_SHIM_NO_EXCHANGE=1    renameat2 with RENAME_EXCHANGE fails
//                                  (EINVAL), as on file systems without it
//   TORALUNE_SHIM_NO_RENAME_FLAGS=1  renameat2 with any flag fails (EINVAL),
//                                  as where the file system takes none
//   TORALUNE_SHIM_NO_LINK=1        link fails (EPERM), as on FAT
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dlfcn.h>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

long long setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? -1 : std::atoll(value);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t failingPread(int fd, void* buffer, size_t count, off_t offset, const char* name) {
    long long failAt = setting("TORALUNE_SHIM_FAIL_PREAD_AT");
    if (failAt >= 0 && offset + (long long)count > failAt) {
        errno = EIO;
        return -1;
    }
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    return next<Pread>(name)(fd, buffer, count, offset);
}

void shrink(struct stat* st) {
    long long size = setting("TORALUNE_SHIM_STAT_SIZE");
    if (size >= 0 && S_ISREG(st->st_mode))
        st->st_size = off_t(size);
}

int failingOpen(const char* path, int flags, va_list rest, const char* name) {
    mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(rest, int)) : 0;
    const char* prefix = std::getenv("TORALUNE_SHIM_FAIL_OPEN");
    if (prefix != nullptr && *prefix != '\0' && std::strncmp(path, prefix, std::strlen(prefix)) == 0) {
        errno = EACCES;
        return -1;
    }
    using Open = int (*)(const char*, int, ...);
    return next<Open>(name)(path, flags, mode);
}

int failingOpenat(int at, const char* path, int flags, va_list rest, const char* name) {
    mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(rest, int)) : 0;
    const char* shut = std::getenv("TORALUNE_SHIM_FAIL_OPENDIR");
    if (shut != nullptr && (flags & O_DIRECTORY) != 0 && std::strcmp(path, shut) == 0) {
        errno = EACCES;
        return -1;
    }
    using Openat = int (*)(int, const char*, int, ...);
    return next<Openat>(name)(at, path, flags, mode);
}

void* cuttingMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset, const char* name) {
    using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
    void* map = next<Mmap>(name)(address, length, protection, flags, fd, offset);
    static bool cut = false;
    long long to = setting("TORALUNE_SHIM_CUT_MAPPED_TO");
    if (map == MAP_FAILED || to < 0 || cut || fd < 0 || protection != PROT_READ)
        return map;
    cut = true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (truncate(path, off_t(to)) != 0)
        std::abort();  // the test would pass for the wrong reason
    return map;
}

} // namespace

extern "C" {

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return cuttingMmap(address, length, protection, flags, fd, offset, "mmap");
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return cuttingMmap(address, length, protection, flags, fd, offset, "mmap64");
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    int fd = failingOpen(path, flags, rest, "open");
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    int fd = failingOpen(path, flags, rest, "open64");
    va_end(rest);
    return fd;
}

int openat(int at, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    int fd = failingOpenat(at, path, flags, rest, "openat");
    va_end(rest);
    return fd;
}

int openat64(int at, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    int fd = failingOpenat(at, path, flags, rest, "openat64");
    va_end(rest);
    return fd;
}

ssize_t cuttingPwrite(int fd, const void* buffer, size_t count, off_t offset, const char* name) {
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    ssize_t put = next<Pwrite>(name)(fd, buffer, count, offset);
    static std::atomic<int> writes{0};
    long long to = setting("TORALUNE_SHIM_CUT_WRITTEN_TO");
    if (put > 0 && to >= 0 && writes.fetch_add(1) == 7 && ftruncate(fd, off_t(to)) != 0)
        std::abort();  // the test would pass for the wrong reason
    return put;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return cuttingPwrite(fd, buffer, count, offset, "pwrite");
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    return cuttingPwrite(fd, buffer, count, offset, "pwrite64");
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return failingPread(fd, buffer, count, offset, "pread");
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return failingPread(fd, buffer, count, offset, "pread64");
}

ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t count, unsigned flags) {
    long long to = setting("TORALUNE_SHIM_COPY_RANGE_TO");
    if (to >= 0) {
        long long at = inAt != nullptr ? (long long)*inAt : (long long)lseek(in, 0, SEEK_CUR);
        if (at >= to) {
            long long error = setting("TORALUNE_SHIM_COPY_RANGE_ERRNO");
            if (error > 0) {
                errno = int(error);
                return -1;
            }
            return 0;
        }
        if ((long long)count > to - at)
            count = size_t(to - at);
    }
    using Copy = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
    return next<Copy>("copy_file_range")(in, inAt, out, outAt, count, flags);
}

int mkstemp(char* pattern) {
    using Mkstemp = int (*)(char*);
    int fd = next<Mkstemp>("mkstemp")(pattern);
    long long signal = setting("TORALUNE_SHIM_SIGNAL_IN_MKSTEMP");
    if (fd >= 0 && signal > 0) {
        kill(getpid(), int(signal));
        usleep(500000);
    }
    return fd;
}

int mkstemp64(char* pattern) {
    return mkstemp(pattern);
}

int renameat2(int fromAt, const char* from, int toAt, const char* to, unsigned flags) {
    if (((flags & RENAME_EXCHANGE) != 0 && setting("TORALUNE_SHIM_NO_EXCHANGE") > 0) ||
        (flags != 0 && setting("TORALUNE_SHIM_NO_RENAME_FLAGS") > 0)) {
        errno = EINVAL;
        return -1;
    }
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    return next<Renameat2>("renameat2")(fromAt, from, toAt, to, flags);
}

int link(const char* from, const char* to) {
    if (setting("TORALUNE_SHIM_NO_LINK") > 0) {
        errno = EPERM;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    return next<Link>("link")(from, to);
}

int fstat(int fd, struct stat* st) {
    using Fstat = int (*)(int, struct stat*);
    int result = next<Fstat>("fstat")(fd, st);
    if (result == 0)
        shrink(st);
    return result;
}

int fstat64(int fd, struct stat64* st) {
    using Fstat = int (*)(int, struct stat64*);
    int result = next<Fstat>("fstat64")(fd, st);
    if (result == 0 && S_ISREG(st->st_mode) && setting("TORALUNE_SHIM_STAT_SIZE") >= 0)
        st->st_size = off_t(setting("TORALUNE_SHIM_STAT_SIZE"));
    return result;
}

}
