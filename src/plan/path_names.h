// What a file's name says it is, and paths joined as the messages show them.
#pragma once

#include <filesystem>
#include <string>

// `dir` and `name` with one slash between them; `name` alone for an empty `dir`.
std::string joinPath(const std::string& dir, const std::string& name);

// The name's extension is `ext` (".wav"), in any case. A dot file's leading
// dot starts no extension: ".wav" has none.
bool hasExtension(const std::filesystem::path& name, const char* ext);

// What is taken for audio (.wav, .wave, .flac) and for a cue sheet (.cue).
bool isAudioName(const std::filesystem::path& name);
bool isSheetName(const std::filesystem::path& name);
