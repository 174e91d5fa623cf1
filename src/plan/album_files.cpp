#include "plan/album_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "sys/byte_io.h"
#include "plan/conversion_plan.h"
#include "run/convert_file.h"
#include "plan/path_names.h"
#include "sys/safe_write.h"
#include "plan/source_tree.h"

namespace fs = std::filesystem;

namespace {

// What the walk for audio takes (and the conversion writes), and this
// tool's own temporary files.
bool takenElsewhere(const std::string& name) {
    if (name.find(".toralune-") != std::string::npos && name[0] == '.')
        return true;
    return isAudioName(name) || isSheetName(name);
}

} // namespace

std::vector<OtherFile> otherFilesOf(const Settings& settings) {
    std::vector<OtherFile> files;
    std::error_code ec;
    const fs::path target = settings.targetDirectory;
    for (const std::string& operand : settings.operands) {
        if (!fs::is_directory(operand, ec))
            continue;
        const std::string mirror = walkSourceTree(operand, settings.targetDirectory).mirror;
        std::vector<OtherFile> found;
        fs::recursive_directory_iterator it(operand, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            if (entry.is_symlink(ec))
                continue;
            if (entry.is_directory(ec)) {
                if (fs::equivalent(entry.path(), target, ec))
                    it.disable_recursion_pending();
                continue;
            }
            if (!entry.is_regular_file(ec) || takenElsewhere(entry.path().filename().string()))
                continue;
            const std::string relative = entry.path().lexically_relative(operand).string();
            found.push_back({entry.path().string(), (fs::path(mirror) / relative).string()});
        }
        std::sort(found.begin(), found.end(), [](const OtherFile& a, const OtherFile& b) { return a.source < b.source; });
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

bool copyOtherFile(const OtherFile& file, const Settings& settings, JobSaid& said) {
    return copyAsItIs(FileJob{file.source, file.destination, false, {}, {}}, settings, nullptr, said);
}
