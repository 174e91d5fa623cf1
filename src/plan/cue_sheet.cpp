#include "plan/cue_sheet.h"

#include "sys/byte_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    std::size_t at = text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0 ? UTF8_BOM.size() : 0;
    while (at < text.size()) {
        std::size_t newline = text.find('\n', at);
        std::size_t next = newline == std::string::npos ? text.size() : newline + 1;
        std::size_t end = newline == std::string::npos ? text.size() : newline;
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
    return w.second - w.first == n && strncasecmp(text.data() + w.first, keyword, n) == 0;
}

std::string unquoted(const std::string& text, std::pair<std::size_t, std::size_t> w) {
    std::string s = text.substr(w.first, w.second - w.first);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// A sheet in UTF-16 (as EAC writes one whose titles need it), known by its
// byte-order mark.
bool isUtf16(const std::string& text) {
    return text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'));
}

// A UTF-16 sheet's text in UTF-8, without its byte-order mark, and for each
// byte of that (and its end) the offset in `text` of the character it is
// part of: what is found in the one is cut from the other. False for text
// that is not UTF-16 (an odd length, a lone surrogate).
bool fromUtf16(const std::string& text, std::string& utf8, std::vector<std::size_t>& origin) {
    const bool little = text[0] == '\xFF';
    if (text.size() % 2 != 0)
        return false;
    auto unit = [&](std::size_t at) {
        unsigned a = static_cast<unsigned char>(text[at]), b = static_cast<unsigned char>(text[at + 1]);
        return little ? a | b << 8 : a << 8 | b;
    };
    for (std::size_t at = 2; at < text.size();) {
        const std::size_t start = at;
        std::uint32_t c = unit(at);
        at += 2;
        if (c >= 0xD800 && c < 0xDC00) {
            if (at >= text.size() || unit(at) < 0xDC00 || unit(at) >= 0xE000)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(at) - 0xDC00);
            at += 2;
        } else if (c >= 0xDC00 && c < 0xE000) {
            return false;
        }
        char bytes[4];
        std::size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = char(c);
        } else if (c < 0x800) {
            bytes[n++] = char(0xC0 | c >> 6);
            bytes[n++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = char(0xE0 | c >> 12);
            bytes[n++] = char(0x80 | (c >> 6 & 0x3F));
            bytes[n++] = char(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = char(0xF0 | c >> 18);
            bytes[n++] = char(0x80 | (c >> 12 & 0x3F));
            bytes[n++] = char(0x80 | (c >> 6 & 0x3F));
            bytes[n++] = char(0x80 | (c & 0x3F));
        }
        utf8.append(bytes, n);
        origin.insert(origin.end(), n, start);
    }
    origin.push_back(text.size());
    return true;
}

std::string wordText(const std::string& text, std::pair<std::size_t, std::size_t> w) {
    return text.substr(w.first, w.second - w.first);
}

// A whole number in digits alone, no greater than `most`: read no further
// than that, so that no count of digits can overflow.
bool numberOf(const std::string& s, long most, long& value) {
    if (s.empty())
        return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > most)
            return false;
    }
    return true;
}

// Minutes as long recordings need, and few enough that libcue's int holds
// the frames.
constexpr long MOST_MINUTES = 99999;

// "mm:ss:ff" in CD frames; false for anything else, seconds past 59 and
// frames past 74 among it (libcue counts those on into the next second).
bool timeOf(const std::string& s, long& frames) {
    std::size_t first = s.find(':'), second = first == std::string::npos ? first : s.find(':', first + 1);
    if (second == std::string::npos || s.find(':', second + 1) != std::string::npos)
        return false;
    long m, sec, f;
    if (!numberOf(s.substr(0, first), MOST_MINUTES, m) || second - first - 1 > 2 || s.size() - second - 1 > 2 ||
        !numberOf(s.substr(first + 1, second - first - 1), 59, sec) ||
        !numberOf(s.substr(second + 1), CD_FRAMES_PER_SECOND - 1, f))
        return false;
    frames = (m * 60 + sec) * CD_FRAMES_PER_SECOND + f;
    return true;
}

bool isOneOf(const std::string& word, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return strcasecmp(word.c_str(), n) == 0; });
}

// Lines that name the disc and its tracks (REM, CD-TEXT, codes): no frame
// depends on them.
bool isRemark(const std::string& keyword) {
    return isOneOf(keyword, {"REM", "CATALOG", "CDTEXTFILE", "TITLE", "PERFORMER", "SONGWRITER", "COMPOSER",
                             "ARRANGER", "MESSAGE", "DISC_ID", "GENRE", "TOC_INFO1", "TOC_INFO2", "UPC_EAN",
                             "SIZE_INFO", "ISRC"});
}

// A data track's mode, as CD-Extra and mixed-mode sheets give it; CD+G
// (graphics in the subcode) is taken as data too: its sectors are no WAVE.
bool isDataMode(const std::string& mode) {
    if (isOneOf(mode, {"CDG", "CDI/2336", "CDI/2352"}))
        return true;
    return mode.size() == 10 && strncasecmp(mode.c_str(), "MODE", 4) == 0 && (mode[4] == '1' || mode[4] == '2') &&
           mode[5] == '/' && std::all_of(mode.begin() + 6, mode.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The lines that decide frames, as libcue is given them, and what they say
// that libcue does not keep: the FILE each track's INDEX 00 and INDEX 01
// follow, and each TRACK's number.
struct LineFacts {
    std::string parsed;                  // one line for each of the sheet's, with a final newline
    std::vector<std::string> fileNames;  // per FILE line
    std::vector<int> numbers;            // per TRACK line
    std::vector<long> fileOfIndex0;      // per track, -1 if none
    std::vector<long> fileOfIndex1;
};

// The scan of a sheet's lines: where it stands, and the line at hand.
struct Scan {
    const std::string& text;
    LineFacts& facts;
    long file = -1;
    bool fileUsed = true;  // a TRACK or INDEX follows the last FILE
    std::size_t number = 0;
    std::vector<std::string> placeholders;  // FILE names as libcue is given them: the same name, the same word
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::string keyword;

    Scan(const std::string& t, LineFacts& f) : text(t), facts(f) {}
    // The line at hand names a damaged sheet.
    Failure refuse(const std::string& why) const {
        return Failure{Fault::damagedSheet, 0, "line " + std::to_string(number) + ": " + why};
    }
    Failure notATime(std::size_t w) const {
        std::string why = "\"";
        why.append(text, words[w].first, words[w].second - words[w].first);
        why += "\" is not a time: mm:ss:ff, seconds below 60, frames below 75, minutes at most ";
        why += std::to_string(MOST_MINUTES);
        return refuse(why);
    }
};

// What libcue would refuse as a syntax error, named here by its line:
// libcue's own line numbers run on from the sheets read before.
Failure checkOrder(Scan& s) {
    const LineFacts& facts = s.facts;
    if (isOneOf(s.keyword, {"INDEX", "FLAGS", "PREGAP", "POSTGAP"}) && facts.numbers.empty())
        return s.refuse(s.keyword + " before any TRACK");
    if (isOneOf(s.keyword, {"TRACK"}) && s.file < 0)
        return s.refuse("TRACK before any FILE");
    if (isOneOf(s.keyword, {"TRACK"}) && !facts.numbers.empty() && facts.fileOfIndex1.back() < 0)
        return s.refuse("track " + std::to_string(facts.numbers.back()) + " has no INDEX 01");
    if (isOneOf(s.keyword, {"FILE"}) && !s.fileUsed)
        return s.refuse("no track starts in FILE \"" + facts.fileNames.back() + "\"");
    if (isOneOf(s.keyword, {"TRACK", "INDEX"}))
        s.fileUsed = true;
    return {};
}

// FILE "name" TYPE, or a name without quotes running to the type; the type
// is not read: the file's own header says what it holds.
Failure scanFile(Scan& s) {
    const std::string& text = s.text;
    const auto& words = s.words;
    if (words.size() < 2)
        return s.refuse("FILE names no file");
    std::string name;
    if (text[words[1].first] == '"') {
        if (words[1].second - words[1].first < 2 || text[words[1].second - 1] != '"')
            return s.refuse("the FILE name's quotes are not closed");
        if (words.size() > 3)
            return s.refuse("FILE takes a name and a type");
        name = unquoted(text, words[1]);
    } else {
        std::size_t last = words.size() > 2 ? words.size() - 2 : 1;
        name = text.substr(words[1].first, words[last].second - words[1].first);
    }
    if (name.empty())
        return s.refuse("FILE names no file");
    s.facts.fileNames.push_back(name);
    s.file = long(s.facts.fileNames.size()) - 1;
    s.fileUsed = false;
    auto seen = std::find(s.placeholders.begin(), s.placeholders.end(), name);
    std::size_t id = std::size_t(seen - s.placeholders.begin());
    if (seen == s.placeholders.end())
        s.placeholders.push_back(name);
    s.facts.parsed += "FILE \"" + std::to_string(id) + "\" WAVE\n";
    return {};
}

Failure scanTrack(Scan& s) {
    LineFacts& facts = s.facts;
    long n;
    if (s.words.size() != 3 || !numberOf(wordText(s.text, s.words[1]), 99, n) || n < 1)
        return s.refuse("TRACK takes a number from 1 to 99 and a mode");
    if (!facts.numbers.empty() && n <= facts.numbers.back())
        return s.refuse("track " + std::to_string(n) + " follows track " + std::to_string(facts.numbers.back()));
    const std::string mode = wordText(s.text, s.words[2]);
    bool data = isDataMode(mode);
    if (!data && !isOneOf(mode, {"AUDIO"}))
        return s.refuse("unknown track mode \"" + mode + "\"");
    facts.numbers.push_back(int(n));
    facts.fileOfIndex0.push_back(-1);
    facts.fileOfIndex1.push_back(-1);
    char spelt[32];
    std::snprintf(spelt, sizeof spelt, "TRACK %02ld %s\n", n, data ? "MODE1/2352" : "AUDIO");
    facts.parsed += spelt;
    return {};
}

Failure scanIndex(Scan& s) {
    LineFacts& facts = s.facts;
    long index, frames;
    if (s.words.size() != 3 || !numberOf(wordText(s.text, s.words[1]), 99, index))
        return s.refuse("INDEX takes a number from 0 to 99 and a time");
    if (!timeOf(wordText(s.text, s.words[2]), frames))
        return s.notATime(2);
    if (!facts.numbers.empty() && index <= 1) {
        long& at = index == 0 ? facts.fileOfIndex0.back() : facts.fileOfIndex1.back();
        if (at >= 0)
            return s.refuse("track " + std::to_string(facts.numbers.back()) + " has a second INDEX " +
                            (index == 0 ? "00" : "01"));
        at = s.file;
    }
    facts.parsed += "INDEX " + std::to_string(index) + " " + cueTime(frames) + "\n";
    return {};
}

Failure scanFlags(Scan& s) {
    std::string flags = "FLAGS";
    for (std::size_t w = 1; w < s.words.size(); ++w) {
        const std::string flag = wordText(s.text, s.words[w]);
        if (!isOneOf(flag, {"DCP", "4CH", "PRE", "SCMS"}))
            return s.refuse("unknown flag \"" + flag + "\"");
        flags += ' ';
        for (char c : flag)
            flags += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    s.facts.parsed += s.words.size() > 1 ? flags + "\n" : "\n";
    return {};
}

Failure scanGap(Scan& s) {
    long frames;
    if (s.words.size() != 2)
        return s.refuse(s.keyword + " takes a time");
    if (!timeOf(wordText(s.text, s.words[1]), frames))
        return s.notATime(1);
    s.facts.parsed += (strcasecmp(s.keyword.c_str(), "PREGAP") == 0 ? "PREGAP " : "POSTGAP ") + cueTime(frames) + "\n";
    return {};
}

// Reads the sheet's lines into `facts`; a damaged sheet, with the line named
// in its detail, for a line that decides frames and cannot be read for sure.
Failure scanLines(const std::string& text, LineFacts& facts) {
    Scan s(text, facts);
    for (const Line& line : linesOf(text)) {
        ++s.number;
        s.words = wordsOf(text, line);
        if (s.words.empty() || isRemark(wordText(text, s.words[0]))) {
            facts.parsed += '\n';
            continue;
        }
        s.keyword = wordText(text, s.words[0]);
        Failure f = checkOrder(s);
        if (f.failed())
            return f;
        if (isOneOf(s.keyword, {"FILE"}))
            f = scanFile(s);
        else if (isOneOf(s.keyword, {"TRACK"}))
            f = scanTrack(s);
        else if (isOneOf(s.keyword, {"INDEX"}))
            f = scanIndex(s);
        else if (isOneOf(s.keyword, {"FLAGS"}))
            f = scanFlags(s);
        else if (isOneOf(s.keyword, {"PREGAP", "POSTGAP"}))
            f = scanGap(s);
        else
            f = s.refuse("unknown keyword \"" + s.keyword + "\"");
        if (f.failed())
            return f;
    }
    return {};
}

// libcue 2.2.1 keeps its scanner's state from a sheet it refused into the
// next one it reads, and may then refuse that one too (or count its lines on
// from the last): a small sheet read until it reads again starts it afresh.
void settleLibcue() {
    static const char* const FRESH = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    for (int tries = 0; tries < 4; ++tries)
        if (Cd* cd = cue_parse_string(FRESH)) {
            cd_delete(cd);
            return;
        }
}

// Parses with libcue, keeping what it prints about a damaged sheet (it
// writes to standard error) for our own message. Sheets are read before any
// conversion starts, so nothing else writes to standard error meanwhile.
Cd* parseWithLibcue(const std::string& text, std::string& diagnostics) {
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int capture = memfd_create("cue-diagnostics", MFD_CLOEXEC);
    if (saved >= 0 && capture >= 0)
        dup2(capture, STDERR_FILENO);
    Cd* cd = cue_parse_string(text.c_str());
    std::fflush(stderr);
    // Only its own words are kept: the settling's would follow them.
    off_t said = capture >= 0 ? lseek(capture, 0, SEEK_CUR) : 0;
    if (cd == nullptr || said > 0)
        settleLibcue();
    if (saved >= 0 && capture >= 0) {
        dup2(saved, STDERR_FILENO);
        char buffer[512];
        std::size_t most = std::min(sizeof buffer - 1, std::size_t(said > 0 ? said : 0));
        ssize_t got = pread(capture, buffer, most, 0);
        if (got > 0)
            diagnostics.assign(buffer, std::size_t(got));
    }
    if (capture >= 0)
        close(capture);
    if (saved >= 0)
        close(saved);
    // The first line says enough ("7: syntax error", "bad character ...");
    // its number is libcue's count of every line it has read so far, of
    // this sheet and others, so it goes.
    diagnostics = diagnostics.substr(0, diagnostics.find('\n'));
    std::size_t digits = diagnostics.find_first_not_of("0123456789");
    if (digits != std::string::npos && digits > 0 && diagnostics.compare(digits, 2, ": ") == 0)
        diagnostics.erase(0, digits + 2);
    return cd;
}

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
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", frames / (60 * CD_FRAMES_PER_SECOND),
                  frames / CD_FRAMES_PER_SECOND % 60, frames % CD_FRAMES_PER_SECOND);
    return text;
}

Failure readCueSheet(const std::string& path, CueSheet& sheet) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return Failure{Fault::openSource, errno, ""};
    char buffer[4096];
    int error = 0;
    for (long long got; (got = readStream(in, buffer, sizeof buffer, error)) > 0;)
        sheet.text.append(buffer, std::size_t(got));
    std::fclose(in);
    if (error != 0)
        return Failure{Fault::readSource, error, ""};
    return cueSheetOfText(sheet);
}

namespace {

Failure damaged(const std::string& detail) {
    return Failure{Fault::damagedSheet, 0, detail};
}

// Where a track begins in a file: its INDEX 00, or its INDEX 01 when that
// lies in another file.
struct Start {
    std::size_t file;
    long at;
    int track;
};

// The sheet's tracks as libcue reads them, with the FILE each index follows
// from the sheet's own lines, and where each begins in each file.
Failure readTracks(Cd* cd, const LineFacts& facts, CueSheet& sheet, std::vector<Start>& starts) {
    auto fileIndex = [&](long line) {
        return std::size_t(std::find(sheet.files.begin(), sheet.files.end(), facts.fileNames[std::size_t(line)]) -
                           sheet.files.begin());
    };
    const int count = int(facts.numbers.size());
    for (int t = 1; t <= count; ++t) {
        const Track* track = cd_get_track(cd, t);
        std::string name = "track " + std::to_string(facts.numbers[std::size_t(t - 1)]);
        long index0 = track_get_index(track, 0), index1 = track_get_index(track, 1);
        long file0 = facts.fileOfIndex0[std::size_t(t - 1)], file1 = facts.fileOfIndex1[std::size_t(t - 1)];
        if (index1 < 0 || file1 < 0)
            return damaged(name + " has no INDEX 01");
        bool data = track_get_mode(track) != MODE_AUDIO;
        sheet.tracks.push_back({facts.numbers[std::size_t(t - 1)],
                                !data && track_is_set_flag(track, FLAG_PRE_EMPHASIS) != 0, data,
                                file0 >= 0 ? index0 : -1, index1});
        if (index0 >= 0 && file0 >= 0) {
            if (file0 == file1 && index0 > index1)
                return damaged(name + ": INDEX 00 after INDEX 01");
            starts.push_back({fileIndex(file0), index0, t});
        }
        if (index0 < 0 || file0 < 0 || file0 != file1)
            starts.push_back({fileIndex(file1), index1, t});
    }
    return {};
}

// Each file from its start: audio before its first track's start belongs
// to the track running on from the previous file (or, in the first file,
// to the first track: the pre-gap of a sheet without INDEX 00).
Failure partsOf(std::vector<Start> starts, const LineFacts& facts, CueSheet& sheet) {
    std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.file < b.file; });
    int running = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Start& s = starts[i];
        bool firstInFile = i == 0 || starts[i - 1].file != s.file;
        if (!firstInFile && s.at <= starts[i - 1].at)
            return damaged("track " + std::to_string(facts.numbers[std::size_t(s.track - 1)]) +
                           " starts before the track ahead of it");
        if (firstInFile && s.at > 0)
            sheet.parts.push_back({running != 0 ? running : s.track, s.file, 0, s.at});
        bool lastInFile = i + 1 == starts.size() || starts[i + 1].file != s.file;
        sheet.parts.push_back({s.track, s.file, s.at, lastInFile ? -1 : starts[i + 1].at});
        running = s.track;
    }
    // A file no track starts in is one track's continuation.
    for (std::size_t f = 0; f < sheet.files.size(); ++f) {
        bool covered = std::any_of(sheet.parts.begin(), sheet.parts.end(), [&](const TrackPart& p) { return p.file == f; });
        if (!covered)
            return damaged("no track starts in FILE \"" + sheet.files[f] + "\"");
        sheet.dataOnly.push_back(std::all_of(sheet.parts.begin(), sheet.parts.end(), [&](const TrackPart& p) {
            return p.file != f || sheet.tracks[std::size_t(p.track - 1)].data;
        }));
    }
    return {};
}

} // namespace

Failure cueSheetOfText(CueSheet& sheet) {
    std::string utf8;
    std::vector<std::size_t> origin;
    if (isUtf16(sheet.text) && !fromUtf16(sheet.text, utf8, origin))
        return Failure{Fault::sheetBadUtf16, 0, ""};
    const std::string& text = isUtf16(sheet.text) ? utf8 : sheet.text;
    if (text.find('\0') != std::string::npos)
        return Failure{Fault::sheetHoldsNul, 0, ""};
    LineFacts facts;
    if (Failure f = scanLines(text, facts); f.failed())
        return f;
    const Failure noTracks = damaged("no FILE or no TRACK");
    if (facts.numbers.empty())
        return noTracks;
    std::string diagnostics;
    CdHolder holder{parseWithLibcue(facts.parsed, diagnostics)};
    if (holder.cd == nullptr || !diagnostics.empty())
        return damaged(diagnostics.empty() ? std::string() : "libcue: " + diagnostics);
    int count = cd_get_ntrack(holder.cd);
    if (count < 1 || std::size_t(count) != facts.numbers.size() || facts.fileNames.empty())
        return noTracks;
    for (const std::string& name : facts.fileNames)
        if (std::find(sheet.files.begin(), sheet.files.end(), name) == sheet.files.end())
            sheet.files.push_back(name);
    std::vector<Start> starts;
    if (Failure f = readTracks(holder.cd, facts, sheet, starts); f.failed())
        return f;
    return partsOf(std::move(starts), facts, sheet);
}

namespace {

// The [from, to) ranges of the text to take out with PRE: each PRE with the
// blanks before it, or the whole line where no other flag is left.
std::vector<std::pair<std::size_t, std::size_t>> preCuts(const std::string& text, const std::vector<int>& tracks) {
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    int track = -1;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        if (words.empty())
            continue;
        // A number past 99 is no track's (and past int, atoi's undefined).
        long number = -1;
        if (wordIs(text, words[0], "TRACK") && words.size() >= 2)
            track = numberOf(wordText(text, words[1]), 99, number) ? int(number) : -1;
        if (!wordIs(text, words[0], "FLAGS") || std::find(tracks.begin(), tracks.end(), track) == tracks.end())
            continue;
        std::vector<std::pair<std::size_t, std::size_t>> pres;
        std::size_t kept = 0;
        for (std::size_t w = 1; w < words.size(); ++w) {
            if (wordIs(text, words[w], "PRE"))
                pres.emplace_back(words[w - 1].second, words[w].second);
            else
                ++kept;
        }
        if (pres.empty())
            continue;
        if (kept > 0)
            cuts.insert(cuts.end(), pres.begin(), pres.end());
        else
            cuts.emplace_back(line.begin, line.next);
    }
    return cuts;
}

// A UTF-16 sheet's text in UTF-8, and where each of its bytes lies in the
// sheet; `origin` is empty for a sheet read as it is. Damaged UTF-16 is no
// sheet (none is read from it), and nothing in it is touched.
struct SheetText {
    std::string utf8;
    std::vector<std::size_t> origin;
    bool damaged = false;
};

SheetText sheetText(const std::string& text) {
    SheetText t;
    if (isUtf16(text) && !fromUtf16(text, t.utf8, t.origin)) {
        t.utf8.clear(), t.origin.clear();
        t.damaged = true;
    }
    return t;
}

const std::string& readable(const SheetText& t, const std::string& text) {
    return t.origin.empty() ? text : t.utf8;
}

} // namespace

std::string withoutPreEmphasis(const std::string& text, const std::vector<int>& tracks) {
    SheetText read = sheetText(text);
    if (read.damaged)
        return text;
    std::string out;
    std::size_t copied = 0;
    for (auto [from, to] : preCuts(readable(read, text), tracks)) {
        if (!read.origin.empty())
            from = read.origin[from], to = read.origin[to];
        out.append(text, copied, from - copied);
        copied = to;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::vector<std::string> staleRemarks(const std::string& sheet) {
    SheetText read = sheetText(sheet);
    const std::string& text = readable(read, sheet);
    std::vector<std::string> names;
    if (read.damaged)
        return names;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        if (words.size() >= 2 && wordIs(text, words[0], "REM") &&
            strncasecmp(text.data() + words[1].first, "REPLAYGAIN_", 11) == 0) {
            std::string name = "REM " + text.substr(words[1].first, words[1].second - words[1].first);
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    return names;
}

std::string withLoudnessRemarks(const std::string& text, LoudnessEdit& edit,
                                const std::function<TrackLoudness(int, LoudnessValues&)>& trackValues,
                                std::vector<std::string>& stale) {
    SheetText read = sheetText(text);
    if (read.damaged || !read.origin.empty()) {
        stale = staleRemarks(text);
        return text;
    }
    std::string out;
    std::size_t copied = 0;
    if (edit.mode == LoudnessTags::remove) {
        // Each such remark's line goes whole, its line break too; every
        // other byte stays.
        for (const Line& line : linesOf(text)) {
            auto words = wordsOf(text, line);
            if (words.size() < 2 || !wordIs(text, words[0], "REM"))
                continue;
            const std::string name = text.substr(words[1].first, words[1].second - words[1].first);
            if (loudnessTagOf(name) == LoudnessTag::none)
                continue;
            out.append(text, copied, line.begin - copied);
            copied = line.next;
            const std::string remark = "REM " + name;
            if (std::find(edit.removed.begin(), edit.removed.end(), remark) == edit.removed.end())
                edit.removed.push_back(remark);
        }
        out.append(text, copied, std::string::npos);
        return out;
    }
    int track = 0;  // 0: the disc's lines, before the first TRACK
    LoudnessValues values = edit.values;
    TrackLoudness measured = TrackLoudness::unknown;
    for (const Line& line : linesOf(text)) {
        auto words = wordsOf(text, line);
        if (words.size() >= 2 && wordIs(text, words[0], "TRACK")) {
            track = std::atoi(text.c_str() + words[1].first);
            LoudnessValues v = edit.values;
            measured = trackValues(track, v);
            values = v;
            continue;
        }
        if (words.size() < 2 || !wordIs(text, words[0], "REM"))
            continue;
        const std::string name = text.substr(words[1].first, words[1].second - words[1].first);
        const LoudnessTag kind = loudnessTagOf(name);
        if (kind == LoudnessTag::none || kind == LoudnessTag::reference || kind == LoudnessTag::r128Track ||
            kind == LoudnessTag::r128Album)
            continue;
        // The value: the rest of the line, quotes kept apart.
        std::size_t from = words[1].second;
        while (from < line.end && (text[from] == ' ' || text[from] == '\t'))
            ++from;
        std::size_t to = line.end;
        while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t'))
            --to;
        const bool quoted = to - from >= 2 && text[from] == '"' && text[to - 1] == '"';
        if (quoted)
            ++from, --to;
        const std::string old = text.substr(from, to - from);
        if (!isAlbumTag(kind) && track > 0 && measured == TrackLoudness::unchanged)
            continue;
        // A track's album remark is the disc's album.
        LoudnessEdit forLine = edit;
        forLine.values = isAlbumTag(kind) ? edit.values : values;
        std::string value;
        if ((track == 0 && !isAlbumTag(kind)) || (!isAlbumTag(kind) && measured != TrackLoudness::measured) ||
            !recomputedValue(kind, old, forLine, value)) {
            const std::string remark = "REM " + name;
            if (std::find(stale.begin(), stale.end(), remark) == stale.end())
                stale.push_back(remark);
            continue;
        }
        edit.updated.push_back("REM " + name + (track > 0 ? " (track " + std::to_string(track) + ")" : "") + ": " +
                               old + " -> " + value);
        out.append(text, copied, from - copied);
        out += value;
        copied = to;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// libcue 2.2.1 leaks the disc, tracks and strings it has built of a sheet it
// refuses (cue_parse_string returns NULL without freeing them: its upstream
// issue 78), and nothing here can reach them. The leak checker of a
// sanitized build is told to pass over allocations made in libcue itself;
// its stacks stop at libcue's first frame (it keeps no frame pointers), so
// the library is what can be named. The disc it returns on success has one
// owner here, CdHolder.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORALUNE_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TORALUNE_LEAK_CHECKED 1
#endif
#ifdef TORALUNE_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcue.so\n";
}
#endif

// The FILE names of a sheet's lines, as far as they can be read: a sheet
// refused still says which files are its own.
std::vector<std::string> fileNamesOf(const std::string& sheet) {
    SheetText read = sheetText(sheet);
    LineFacts facts;
    scanLines(readable(read, sheet), facts);
    return facts.fileNames;
}
