#include "plan/source_tree.h"

#include "plan/path_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

bool same(const Identity& id, const struct stat& st) {
    return id.known && id.device == st.st_dev && id.inode == st.st_ino;
}

bool isTreeName(const std::string& name) {
    return isAudioName(name) || isSheetName(name);
}

// The operand's last name, "" where it has none of its own: ".", "..",
// "rips/." and "/" name a directory only by where they stand.
std::string ownName(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string name = fs::path(path).filename().string();
    return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// Whether the operand is DIR or lies inside it: its resolved path and every
// ancestor compared with DIR by device and inode.
bool insideTarget(const std::string& operand, const Identity& target) {
    if (!target.known)
        return false;  // DIR is yet to be made: nothing can lie in it
    char resolved[PATH_MAX];
    if (realpath(operand.c_str(), resolved) == nullptr)
        return false;
    for (fs::path p = resolved;; p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && same(target, st))
            return true;
        if (p == p.parent_path())
            return false;
    }
}

struct Walk {
    std::string operand;
    Identity target;
    SourceTree tree;
};

// The directory open as `fd`, at `below` under the operand (empty: the
// operand). Entries are taken in name order, so that messages come in the
// same order on every run. Each subdirectory is opened relative to its
// parent's descriptor, refusing a link, so a directory swapped for a link
// mid-walk leads nowhere.
void walkDirectory(Walk& w, int fd, const std::string& below) {
    const std::string here = below.empty() ? w.operand : joinPath(w.operand, below);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        w.tree.problems.push_back(refusal(here, Fault::unreadableDirectory, "", errno));
        close(fd);
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0)
        w.tree.problems.push_back(refusal(here, Fault::unreadableDirectory, "", errno));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relative = below.empty() ? name : joinPath(below, name);
        const std::string path = joinPath(w.operand, relative);
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            w.tree.problems.push_back(refusal(path, Fault::readSource, "", errno));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Followed, a link could lead out of the tree (and its output
            // with it), or onto a file the walk converts anyway. Only those
            // a user may have meant as sources are named.
            struct stat target {};
            bool directory = fstatat(dirfd(dir), name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
            if (directory || isTreeName(name))
                w.tree.notes.push_back(Note{Notice::linkNotFollowed, path, "", "", Located::asWritten, {}});
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (isTreeName(name))
                w.tree.files.push_back(relative);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        if (same(w.target, st)) {
            w.tree.notes.push_back(Note{Notice::targetNotWalked, path, "", "", Located::asWritten, {}});
            continue;
        }
        int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            w.tree.problems.push_back(refusal(path, Fault::unreadableDirectory, "", errno));
            continue;
        }
        walkDirectory(w, child, relative);
    }
    closedir(dir);
}

} // namespace

SourceTree walkSourceTree(const std::string& operand, const std::string& targetDirectory) {
    Walk w;
    w.operand = operand;
    struct stat st {};
    if (stat(targetDirectory.c_str(), &st) == 0)
        w.target = {st.st_dev, st.st_ino, true};
    const std::string name = ownName(operand);
    w.tree.mirror = name.empty() ? targetDirectory : joinPath(targetDirectory, name);
    if (insideTarget(operand, w.target)) {
        // Walked, it would take in its own output on every run.
        w.tree.problems.push_back(refusal(operand, Fault::operandInTarget));
        return w.tree;
    }
    int fd = open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        w.tree.problems.push_back(refusal(operand, Fault::unreadableDirectory, "", errno));
        return w.tree;
    }
    walkDirectory(w, fd, "");
    std::sort(w.tree.files.begin(), w.tree.files.end());
    return w.tree;
}
