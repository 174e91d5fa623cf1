#include "plan/path_names.h"

#include <strings.h>

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool hasExtension(const std::filesystem::path& name, const char* ext) {
    return strcasecmp(name.extension().string().c_str(), ext) == 0;
}

bool isAudioName(const std::filesystem::path& name) {
    return hasExtension(name, ".wav") || hasExtension(name, ".wave") || hasExtension(name, ".flac");
}

bool isSheetName(const std::filesystem::path& name) {
    return hasExtension(name, ".cue");
}
