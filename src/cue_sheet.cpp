#include "cue_sheet.h"

#include "byte_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libcue.h>
}

namespace {

const std::string UTF8_BOM = "\xEF\xBB\xBF";

// One line of the sheet: [begin, end) without its line ending, which runs
// on to `next`.
struct Line {
    std::size_t begin, end, next;
};

std::vector<Line> linesOf(const std::string& text) {
    std::vector<Line> lines;
    // The mark is stepped over, not removed, so offsets stay valid in the full text. Without this
    // the first word of the sheet would carry three extra bytes and match no keyword.
    std::size_t at = text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0 ? UTF8_BOM.size() : 0;
    while (at < text.size()) {
        std::size_t newline = text.find('\n', at);
        std::size_t next = newline == std::string::npos ? text.size() : newline + 1;
        std::size_t end = newline == std::string::npos ? text.size() : newline;
        // For a line ending in CR LF, end stops before the CR while next lies after the LF, so
        // words never include the ending but a copy up to next keeps it.
        if (end > at && text[end - 1] == '\r')
            --end;
        lines.push_back({at, end, next});
        at = next;
    }
    return lines;
}

// A carriage return inside a line separates words, as it does for libcue,
// whose reading of the sheet is the one that counts.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The whitespace-separated words of a line, as [begin, end) offsets; a
// quoted word runs to its closing quote.
std::vector<std::pair<std::size_t, std::size_t>> wordsOf(const std::string& text, const Line& line) {
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t i = line.begin;
    while (i < line.end) {
        while (i < line.end && isBlank(text[i]))
            ++i;
        if (i == line.end)
            break;
        std::size_t start = i;
        if (text[i] == '"') {
            // The search runs through the whole text, so an unclosed quote may find one on a later
            // line; the word then stops at this line's end.
            std::size_t close = text.find('"', i + 1);
            i = close == std::string::npos || close >= line.end ? line.end : close + 1;
        } else {
            while (i < line.end && !isBlank(text[i]))
                ++i;
        }
        words.emplace_back(start, i);
    }
    return words;
}

bool wordIs(const std::string& text, std::pair<std::size_t, std::size_t> w, const char* keyword) {
    std::size_t n = std::strlen(keyword);
    // The lengths must agree before the letters are compared without regard to case, so "pre"
    // matches PRE but "PREX" does not.
    return w.second - w.first == n && strncasecmp(text.data() + w.first, keyword, n) == 0;
}

std::string unquoted(const std::string& text, std::pair<std::size_t, std::size_t> w) {
    std::string s = text.substr(w.first, w.second - w.first);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    // A word whose quote was never closed comes back as it stands, with its opening quote.
    return s;
}

// What the lines say that libcue does not keep: the FILE each track's
// INDEX 00 and INDEX 01 follow, and each TRACK's number.
struct LineFacts {
    std::vector<std::string> fileNames;  // per FILE line
    std::vector<int> numbers;            // per TRACK line
    std::vector<long> fileOfIndex0;      // per track, -1 if none
    std::vector<long> fileOfIndex1;
};

LineFacts scanLines(const std::string& text) {
    LineFacts facts;
    // Stays -1 until the first FILE line, so an index ahead of any FILE is recorded as having
    // none.
    long file = -1;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        if (words.empty())
            continue;
        if (wordIs(text, words[0], "FILE") && words.size() >= 2) {
            facts.fileNames.push_back(unquoted(text, words[1]));
            file = long(facts.fileNames.size()) - 1;
        } else if (wordIs(text, words[0], "TRACK") && words.size() >= 2) {
            // The three per-track vectors grow together, so back() below is the track most
            // recently opened; the check for empty numbers keeps an INDEX ahead of any TRACK from
            // reaching it.
            facts.numbers.push_back(std::atoi(text.substr(words[1].first, words[1].second - words[1].first).c_str()));
            facts.fileOfIndex0.push_back(-1);
            facts.fileOfIndex1.push_back(-1);
        } else if (wordIs(text, words[0], "INDEX") && words.size() >= 2 && !facts.numbers.empty()) {
            int index = std::atoi(text.substr(words[1].first, words[1].second - words[1].first).c_str());
            if (index == 0)
                facts.fileOfIndex0.back() = file;
            else if (index == 1)
                facts.fileOfIndex1.back() = file;
        }
    }
    return facts;
}

// Parses with libcue, keeping what it prints about a damaged sheet (it
// writes to standard error) for our own message. Sheets are read before any
// conversion starts, so nothing else writes to standard error meanwhile.
Cd* parseWithLibcue(const std::string& text, std::string& diagnostics) {
    // Text already waiting in the stream goes to the real standard error before the descriptor is
    // switched, or it would be taken for libcue's.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int capture = memfd_create("cue-diagnostics", MFD_CLOEXEC);
    if (saved >= 0 && capture >= 0)
        dup2(capture, STDERR_FILENO);
    Cd* cd = cue_parse_string(text.c_str());
    // Flushed again before the descriptor is put back, so that what libcue left in the buffer
    // lands in the capture.
    std::fflush(stderr);
    if (saved >= 0 && capture >= 0) {
        dup2(saved, STDERR_FILENO);
        char buffer[512];
        // Reading at offset 0 is needed because the writes moved the descriptor's own position to
        // the end.
        ssize_t got = pread(capture, buffer, sizeof buffer - 1, 0);
        if (got > 0)
            diagnostics.assign(buffer, std::size_t(got));
    }
    if (capture >= 0)
        close(capture);
    if (saved >= 0)
        close(saved);
    // The first line says enough ("7: syntax error", "bad character ...").
    diagnostics = diagnostics.substr(0, diagnostics.find('\n'));
    return cd;
}

// Frees the parsed sheet on whichever return ends the caller; the tracks taken from it must not be
// used after that.
struct CdHolder {
    Cd* cd;
    ~CdHolder() {
        if (cd != nullptr)
            cd_delete(cd);
    }
};

} // namespace

std::string cueTime(long frames) {
    char text[32];
    // 4660 frames give 4660 / 4500 = 1 minute, 4660 / 75 % 60 = 2 seconds and 4660 % 75 = 10
    // frames: "01:02:10".
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", frames / (60 * CD_FRAMES_PER_SECOND),
                  frames / CD_FRAMES_PER_SECOND % 60, frames % CD_FRAMES_PER_SECOND);
    return text;
}

bool readCueSheet(const std::string& path, CueSheet& sheet, std::string& problem) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        problem = std::string("can't open: ") + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    int error = 0;
    // Bytes are appended, so the caller hands over a sheet with empty text. A result of 0 or less
    // ends the loop, and error then tells a failed read from the end of the file.
    for (long long got; (got = readStream(in, buffer, sizeof buffer, error)) > 0;)
        sheet.text.append(buffer, std::size_t(got));
    std::fclose(in);
    if (error != 0) {
        problem = std::string("can't read: ") + std::strerror(error);
        return false;
    }
    return cueSheetOfText(sheet, problem);
}

bool cueSheetOfText(CueSheet& sheet, std::string& problem) {
    // libcue gets the text as a C string, which would end at the first NUL and hide the rest of
    // the sheet.
    if (sheet.text.find('\0') != std::string::npos) {
        problem = "not a cue sheet (it holds NUL bytes: UTF-16 sheets are not read)";
        return false;
    }
    // libcue takes no byte-order mark; the rewritten sheet keeps it.
    std::string parsed = sheet.text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0 ? sheet.text.substr(UTF8_BOM.size())
                                                                                 : sheet.text;
    std::string diagnostics;
    CdHolder holder{parseWithLibcue(parsed, diagnostics)};
    // Any message counts as damage, even when libcue still returned a sheet.
    if (holder.cd == nullptr || !diagnostics.empty()) {
        problem = "damaged cue sheet" + (diagnostics.empty() ? std::string() : " (libcue: " + diagnostics + ")");
        return false;
    }
    LineFacts facts = scanLines(sheet.text);
    int count = cd_get_ntrack(holder.cd);
    // The per-track facts are indexed by libcue's track count below, so both readings must have
    // found the same number of tracks.
    if (count < 1 || std::size_t(count) != facts.numbers.size() || facts.fileNames.empty()) {
        problem = "damaged cue sheet (no FILE or no TRACK)";
        return false;
    }
    for (const std::string& name : facts.fileNames)
        if (std::find(sheet.files.begin(), sheet.files.end(), name) == sheet.files.end())
            sheet.files.push_back(name);
    auto fileIndex = [&](long line) {
        return std::size_t(std::find(sheet.files.begin(), sheet.files.end(), facts.fileNames[std::size_t(line)]) -
                           sheet.files.begin());
    };

    // Where each track begins in each file: its INDEX 00, and its INDEX 01
    // when that lies in another file.
    struct Start {
        std::size_t file;
        long at;
        int track;
    };
    std::vector<Start> starts;
    // libcue counts tracks from 1, the facts from 0.
    for (int t = 1; t <= count; ++t) {
        const Track* track = cd_get_track(holder.cd, t);
        std::string name = "track " + std::to_string(facts.numbers[std::size_t(t - 1)]);
        if (track_get_mode(track) != MODE_AUDIO) {
            problem = name + " is not an audio track";
            return false;
        }
        long index0 = track_get_index(track, 0), index1 = track_get_index(track, 1);
        long file0 = facts.fileOfIndex0[std::size_t(t - 1)], file1 = facts.fileOfIndex1[std::size_t(t - 1)];
        if (index1 < 0 || file1 < 0) {
            problem = "damaged cue sheet (" + name + " has no INDEX 01)";
            return false;
        }
        sheet.tracks.push_back({facts.numbers[std::size_t(t - 1)], track_is_set_flag(track, FLAG_PRE_EMPHASIS) != 0});
        // With INDEX 00 at 300 and INDEX 01 at 450 in one file, the track gets a single start at
        // 300. With INDEX 01 at 0 of the next file it gets two, 300 here and 0 there.
        if (index0 >= 0 && file0 >= 0) {
            if (file0 == file1 && index0 > index1) {
                problem = "damaged cue sheet (" + name + ": INDEX 00 after INDEX 01)";
                return false;
            }
            starts.push_back({fileIndex(file0), index0, t});
        }
        if (index0 < 0 || file0 < 0 || file0 != file1)
            starts.push_back({fileIndex(file1), index1, t});
    }
    // Only the file is compared, so starts within a file keep sheet order and the loop below can
    // detect positions that run backwards.
    std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.file < b.file; });
    // Each file from its start: audio before its first track's start belongs
    // to the track running on from the previous file (or, in the first file,
    // to the first track: the pre-gap of a sheet without INDEX 00).
    int running = 0;
    // One file with track 1 at 150 and track 2 at 15000 gives track 1 from 0 to 150 and from 150
    // to 15000, then track 2 from 15000 to -1.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Start& s = starts[i];
        bool firstInFile = i == 0 || starts[i - 1].file != s.file;
        // Equal positions are refused too, so no part is empty.
        if (!firstInFile && s.at <= starts[i - 1].at) {
            problem = "damaged cue sheet (track " + std::to_string(facts.numbers[std::size_t(s.track - 1)]) +
                      " starts before the track ahead of it)";
            return false;
        }
        if (firstInFile && s.at > 0)
            sheet.parts.push_back({running != 0 ? running : s.track, s.file, 0, s.at});
        bool lastInFile = i + 1 == starts.size() || starts[i + 1].file != s.file;
        sheet.parts.push_back({s.track, s.file, s.at, lastInFile ? -1 : starts[i + 1].at});
        running = s.track;
    }
    // A file no track starts in is one track's continuation.
    for (std::size_t f = 0; f < sheet.files.size(); ++f) {
        bool covered = std::any_of(sheet.parts.begin(), sheet.parts.end(), [&](const TrackPart& p) { return p.file == f; });
        if (!covered) {
            problem = "damaged cue sheet (no track starts in FILE \"" + sheet.files[f] + "\")";
            return false;
        }
    }
    return true;
}

std::string withoutPreEmphasis(const std::string& text, const std::vector<int>& tracks) {
    std::string out;
    // Everything before this offset has been either written to out or deliberately dropped; lines
    // left alone are picked up by the next append.
    std::size_t copied = 0;
    int track = -1;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        if (words.empty())
            continue;
        if (wordIs(text, words[0], "TRACK") && words.size() >= 2)
            track = std::atoi(text.substr(words[1].first, words[1].second - words[1].first).c_str());
        if (!wordIs(text, words[0], "FLAGS") || std::find(tracks.begin(), tracks.end(), track) == tracks.end())
            continue;
        // Each PRE goes with the blanks before it.
        std::vector<std::pair<std::size_t, std::size_t>> cuts;
        std::size_t kept = 0;
        for (std::size_t w = 1; w < words.size(); ++w) {
            // Cutting from the end of the word before turns "FLAGS DCP PRE" into "FLAGS DCP" and
            // "FLAGS PRE DCP" into "FLAGS DCP", with no doubled or trailing blank.
            if (wordIs(text, words[w], "PRE"))
                cuts.emplace_back(words[w - 1].second, words[w].second);
            else
                ++kept;
        }
        if (cuts.empty())
            continue;
        out.append(text, copied, line.begin - copied);
        // With no other flag left nothing is written, and moving copied to the next line drops
        // this one together with its ending.
        if (kept > 0) {
            std::size_t at = line.begin;
            // The cuts were collected in word order and do not overlap, so one forward walk copies
            // the text between them.
            for (auto [from, to] : cuts) {
                out.append(text, at, from - at);
                at = to;
            }
            out.append(text, at, line.next - at);
        }
        copied = line.next;
    }
    // Copies the tail, which is the whole text, byte-order mark included, when no line was
    // changed.
    out.append(text, copied, std::string::npos);
    return out;
}

std::vector<std::string> staleRemarks(const std::string& text) {
    std::vector<std::string> names;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        // Only the 11 characters of the prefix are compared, in any case, so every remark name
        // beginning with it is reported, spelled as in the sheet.
        if (words.size() >= 2 && wordIs(text, words[0], "REM") &&
            strncasecmp(text.data() + words[1].first, "REPLAYGAIN_", 11) == 0) {
            std::string name = text.substr(words[1].first, words[1].second - words[1].first);
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back("REM " + name);
        }
    }
    return names;
}

std::vector<std::string> fileNamesOf(const std::string& text) {
    return scanLines(text).fileNames;
}
