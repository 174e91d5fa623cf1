#include "cli/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "dsp/filter_design.h"
#include "sys/standard_streams.h"

namespace {

// What the file is, for a refusal of its format.
std::string formatWords(const FormatRecord& f) {
    std::uint16_t tag = std::uint16_t(f.formatTag);
    if (tag == 3)
        return channelWords(f.channels) + std::to_string(f.bitsPerSample) + "-bit float";
    if (tag == 0xFFFE)
        return channelWords(f.channels) + std::to_string(f.bitsPerSample) + "-bit WAVE_FORMAT_EXTENSIBLE";
    if (tag != 1) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", tag);
        return std::string("format tag ") + hex;
    }
    return channelWords(f.channels) + std::to_string(f.bitsPerSample) + "-bit PCM";
}


} // namespace

std::string channelWords(int channels) {
    if (channels == 1)
        return "mono ";
    if (channels == 2)
        return "";
    return std::to_string(channels) + "-channel ";
}

std::string systemReason(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

namespace {

// What a FLAC frame header says, as the reporter words a format.
std::string flacFormatWords(unsigned rate, unsigned channels, unsigned bits) {
    return std::to_string(rate) + " Hz, " + std::to_string(channels) + (channels == 1 ? " channel, " : " channels, ") +
           std::to_string(bits) + " bits";
}

// " at sample N" where the failure concerns the frame there.
std::string atSample(const std::string& detail) {
    return detail.empty() ? std::string() : " at sample " + detail;
}

std::string damagedFlac(const char* what, const std::string& detail) {
    return std::string("damaged FLAC stream (") + what + atSample(detail) + ")";
}


std::string quotedFile(const Failure& f) {
    return "FILE \"" + f.detail + "\"";
}

// A sheet's refusal of some of its files, or of its new sheet.
std::string setWords(const Refusal& r) {
    const std::string files = std::to_string(r.count) + " of its " + std::to_string(r.of) + " files cannot be converted";
    switch (r.failure.fault) {
    case Fault::newSheetTaken:
        return "nothing written, as the new sheet cannot be written";
    case Fault::sheetFilesUnfitAndTaken:
        return "nothing written, as " + files + " and the new sheet cannot be written";
    default:
        return "nothing written, as " + files;
    }
}

// The words after "toralune: FILE: " for what the plan refuses; empty for a
// failure that is no refusal of the plan.
std::string refusalWords(const Refusal& r) {
    const Failure& f = r.failure;
    switch (f.fault) {
    case Fault::openSource:
        return "can't open" + systemReason(f.error);
    case Fault::readSource:
        return "can't read" + systemReason(f.error);
    case Fault::damagedSheet:
    case Fault::sheetBadUtf16:
    case Fault::sheetHoldsNul:
    case Fault::sheetNamesSeveral:
        return sheetWords(f);
    case Fault::directoryNoTarget:
        return "is a directory (use -r -t DIR)";
    case Fault::directoryNoRecursion:
        return "is a directory (use -r to convert the WAVE files in it)";
    case Fault::standardInputUnderDir:
        return "standard input has no name to write under DIR (give SOURCE DEST)";
    case Fault::unreadableDirectory:
        return "can't read the directory" + systemReason(f.error);
    case Fault::operandInTarget:
        return "is the target directory or lies inside it; not walked";
    case Fault::sheetFileNotRegular:
        return quotedFile(f) + " is not a regular file";
    case Fault::sheetFileThroughLink:
        return quotedFile(f) + " is reached through the symbolic link " + r.other + ", which -r does not follow";
    case Fault::sheetFileInTarget:
        return quotedFile(f) + " lies in the target directory " + r.other + ", which -r does not walk";
    case Fault::sheetFileOutside:
        return quotedFile(f) + " is outside the sheet's directory, so the new sheet could not name it as it is";
    case Fault::sheetFileMissing:
        return quotedFile(f) + " is missing (" + r.other + ": " + std::strerror(f.error) + ")";
    case Fault::sheetFilesUnfit:
    case Fault::newSheetTaken:
    case Fault::sheetFilesUnfitAndTaken:
        return setWords(r);
    case Fault::sheetBesideUnreadable:
        return "the cue sheet beside it, " + r.other + ", cannot be read (" + sheetWords(r.cause) + "); nothing written";
    case Fault::sheetBesideMisfit:
        return sheetWords(r.cause) + ", as " + r.other + " beside it says";
    case Fault::sheetsBesideTwo:
        return r.other + " and " + f.detail + " both name it; nothing written (give one of them as SOURCE)";
    case Fault::commentUnreadable:
        return "CUESHEET comment: " + sheetWords(r.cause) + "; nothing written (--emphasis=all converts it all)";
    case Fault::destinationExists:
        return "exists (use -f to replace it)";
    default:
        return "";
    }
}

} // namespace

bool concernsDestination(Fault fault) {
    return fault == Fault::writeDestination || fault == Fault::createDestination || fault == Fault::tooLongForWave || fault == Fault::destinationExists ||
           fault == Fault::flacEncoderInit || fault == Fault::flacEncoderFailed || fault == Fault::flacFrameUnnumbered ||
           fault == Fault::destinationIsLink || fault == Fault::destinationThroughLink || fault == Fault::destinationDangling;
}

std::string failureWords(const Failure& f, const SampleData& data) {
    const std::string& detail = f.detail;
    switch (f.fault) {
    case Fault::none:
        return std::string();
    case Fault::readSource:
        return "can't read" + systemReason(f.error);
    case Fault::writeDestination:
        return "can't write" + (f.error == 0 && !detail.empty() ? ": " + detail : systemReason(f.error));
    case Fault::openSource:
        return "can't open" + systemReason(f.error);
    case Fault::isDirectory:
        return "is a directory";
    case Fault::flacFromPipe:
        return FLAC_NOT_FROM_A_PIPE;
    case Fault::flacFormat:
        return channelWords(data.format.channels) + std::to_string(data.format.bitsPerSample) +
               "-bit FLAC is not supported " + WHAT_WE_TAKE;
    case Fault::tooLongForWave:
        return "too long for a WAVE file";
    case Fault::createDestination:
        return "can't create" + systemReason(f.error);
    case Fault::destinationExists:
        return "exists (use -f to replace it)";
    case Fault::destinationIsLink:
        return "is a symbolic link; not written through, as it may lead out of DIR";
    case Fault::destinationThroughLink:
        return "not writing through symbolic link " + detail + ", as it may lead out of DIR";
    case Fault::destinationDangling:
        return "not writing through dangling symlink";
    case Fault::sameFileAsSource:
        return "is the same file as " + detail;
    case Fault::headerTooSmall:
        return "its data size at " + detail + " bits does not fit its header";
    case Fault::outOfMemory:
        return "out of memory";
    case Fault::notRiff:
        // A pipe's bytes cannot be looked past an ID3v2 tag and read again.
        return data.riffTag == chunkTag('f', 'L', 'a', 'C') ? FLAC_NOT_FROM_A_PIPE
               : (data.riffTag & 0xFFFFFF) == (chunkTag('I', 'D', '3', 0) & 0xFFFFFF)
                   ? "not a RIFF/WAVE file, and a FLAC stream behind an ID3v2 tag is read from a file, not a pipe"
                   : "not a RIFF/WAVE file";
    case Fault::fmtNotFound:
        return "not a WAVE file: no fmt chunk";
    case Fault::fmtTooShort:
        return "damaged WAVE file: the fmt chunk is too short";
    case Fault::dataNotFound:
        return "damaged WAVE file: no data chunk";
    case Fault::noDs64:
        return "damaged RF64 file: no ds64 chunk first";
    case Fault::notPcm:
    case Fault::notStereo:
    case Fault::not16Bit:
        return formatWords(data.format) + " is not supported " + WHAT_WE_TAKE;
    case Fault::unknownFormat:
        return "damaged format record (block align " + std::to_string(data.format.blockAlign) + ", byte rate " +
               std::to_string(data.format.byteRate) + ")";
    case Fault::rateOutOfRange:
        return "sample rate " + std::to_string(data.format.sampleRate) + " S/sec is not supported (" +
               std::to_string(lowestSupportedRate()) + " S/sec or more)";
    case Fault::notRereadable:
        return "normalizing reads the frames twice: give a regular file, not a pipe";
    case Fault::noPreciseDesign:
        return "sample rate " + std::to_string(data.format.sampleRate) +
               " S/sec has no precise de-emphasis design (--filter=classic takes it)";
    case Fault::notFlac:
        return "not a FLAC stream";
    case Fault::flacNoStreamInfo:
        return "not a FLAC stream (no STREAMINFO)";
    case Fault::flacInitFailed:
    case Fault::flacDecoderFailed:
        return "can't decode: " + detail;
    case Fault::flacLostSync:
        return damagedFlac("lost sync", detail);
    case Fault::flacBadHeader:
        return damagedFlac("bad frame header", detail);
    case Fault::flacFrameCrc:
        return damagedFlac("frame CRC mismatch", detail);
    case Fault::flacUnparseable:
        return damagedFlac("unparseable stream", detail);
    case Fault::flacBadMetadata:
        return damagedFlac("bad metadata", detail);
    case Fault::flacCutShort: {
        unsigned long long frames = 0, total = 0;
        std::sscanf(detail.c_str(), "%llu %llu", &frames, &total);
        return "damaged FLAC stream (it ends after " + std::to_string(frames) + " of its " + std::to_string(total) +
               " frames)";
    }
    case Fault::flacFormatChanges: {
        unsigned long long sample = 0;
        unsigned rate = 0, channels = 0, bits = 0;
        std::sscanf(detail.c_str(), "%llu %u %u %u", &sample, &rate, &channels, &bits);
        return "the stream's format changes at the FLAC frame at sample " + std::to_string(sample) + " (" +
               flacFormatWords(rate, channels, bits) + ", where STREAMINFO says " +
               flacFormatWords(unsigned(data.format.sampleRate), unsigned(data.format.channels),
                               unsigned(data.format.bitsPerSample)) +
               ")";
    }
    case Fault::flacMd5Mismatch:
        return "the decoded audio does not match the stream's MD5 signature";
    case Fault::flacSeekFailed:
        return "can't seek in the FLAC stream";
    case Fault::flacUnknownLead:
        return "not a FLAC stream libFLAC's metadata interface reads (bytes ahead of \"fLaC\")";
    case Fault::flacId3TooLong:
        return "can't carry the ID3v2 tag ahead of its FLAC stream (" + detail + " bytes)";
    case Fault::flacCommentsTooLong:
        return "can't carry metadata block " + detail +
               " (VORBIS_COMMENT): with libFLAC's vendor string it would be longer than a block can be";
    case Fault::cueNoLeadOut:
        return "damaged CUESHEET block (it has no lead-out track)";
    case Fault::cueTrackOutOfOrder:
        return "damaged CUESHEET block (track " + detail + " starts before the track ahead of it)";
    case Fault::cueTrackPastEnd:
        return "damaged CUESHEET block (track " + detail + " starts past the end of the audio)";
    case Fault::flacEncoderInit: {
        // The init status, then the encoder's state where it has one.
        const std::size_t space = detail.find(' ');
        return "can't encode FLAC: " +
               (space == std::string::npos ? detail : detail.substr(0, space) + " (" + detail.substr(space + 1) + ")");
    }
    case Fault::flacEncoderFailed:
        return "can't write: " + detail;
    case Fault::flacFrameUnnumbered:
        return "can't write: a frame libFLAC wrote could not be numbered";
    default: {
        // What the plan refuses, said of the source.
        Refusal r;
        r.failure = f;
        return refusalWords(r);
    }
    }
}

void reportFailure(const Failure& f, const SampleData& data, const std::string& source,
                   const std::string& destination) {
    if (f.failed())
        complain(concernsDestination(f.fault) ? destination : source, failureWords(f, data));
}

std::string sheetWords(const Failure& f) {
    switch (f.fault) {
    case Fault::none:
        return "";
    case Fault::openSource:
        return "can't open" + systemReason(f.error);
    case Fault::readSource:
        return "can't read" + systemReason(f.error);
    case Fault::sheetBadUtf16:
        return "not a cue sheet (its UTF-16 text is damaged)";
    case Fault::sheetHoldsNul:
        return "not a cue sheet (it holds NUL bytes)";
    case Fault::sheetNamesSeveral:
        return "its sheet names several files";
    default:
        return "damaged cue sheet" + (f.detail.empty() ? std::string() : " (" + f.detail + ")");
    }
}

void reportRefusal(const Refusal& r) {
    const Failure& f = r.failure;
    // Two sources at odds: the line names both, and no one file leads it.
    if (f.fault == Fault::namedByTwoSheets) {
        const std::string folder = std::filesystem::path(r.other).parent_path().string();
        std::fprintf(stderr, "%s\n", printable("toralune: " + r.file + " and " + r.other + " both name " + f.detail +
                                               "; nothing in " + folder + " written").c_str());
        return;
    }
    if (f.fault == Fault::sameDestination) {
        std::fprintf(stderr, "%s\n",
                     printable("toralune: " + r.file + " and " + r.other + " would both be written to " + f.detail).c_str());
        return;
    }
    complain(r.file, refusalWords(r));
}

std::string leftAloneWords(const LeftAloneWhy& w) {
    switch (w.why) {
    case Unflagged::none:
        return "";
    case Unflagged::noEvidence:
        return "no cue sheet flags pre-emphasis here";
    case Unflagged::tagDenies:
        return "its " + w.detail + " tag says it is not pre-emphasised";
    case Unflagged::noTrackFlagged:
        return "no track is flagged for pre-emphasis";
    case Unflagged::noTrackBeside:
        return "no track " + w.detail + " beside it names here is flagged for pre-emphasis";
    case Unflagged::nothingSays:
        return "no cue sheet, CUESHEET or emphasis tag says it is emphasised";
    }
    return "";
}

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

const char* locatedWords(Located how) {
    switch (how) {
    case Located::asWritten:
        return "";
    case Located::separatorsMapped:
        return "its Windows separators mapped";
    case Located::baseName:
        return "its base name beside the sheet";
    case Located::caseDiffers:
        return "a name differing in case";
    case Located::otherExtension:
        return "the same name with another extension";
    }
    return "";
}

} // namespace

void reportNote(const Note& n) {
    switch (n.notice) {
    case Notice::fileTakenToBe:
        complain(n.file, "warning: FILE \"" + n.detail + "\" taken to be " + n.other + " (" + locatedWords(n.how) + ")");
        return;
    case Notice::linkNotFollowed:
        complain(n.file, "is a symbolic link; not followed");
        return;
    case Notice::targetNotWalked:
        complain(n.file, "is the target directory; not walked");
        return;
    case Notice::sheetLeftAlone:
        complain(n.file, leftAloneWords(n.why) + "; nothing written (--emphasis=all converts every track)");
        return;
    case Notice::fileLeftAlone:
        complain(n.file, leftAloneWords(n.why) + "; nothing written (--emphasis=all converts it all)");
        return;
    }
}

void reportJobNote(const JobNote& n) {
    switch (n.notice) {
    case JobNotice::none:
        return;
    case JobNotice::tagsRemoved: {
        // Into standard output, the report would be written into its audio.
        std::FILE* reports = isStandardOutput(n.destination.c_str()) ? stderr : stdout;
        std::fprintf(reports, "%s\n", printable(n.file + ": removed " + joinedNames(n.names)).c_str());
        return;
    }
    case JobNotice::tagsStale:
        complain(n.file, "warning: left alone, now stale: " + joinedNames(n.names));
        return;
    case JobNotice::endsInsideData:
        complain(n.file, "warning: the file ends inside its data chunk (after " + std::to_string(n.count) + " of its " +
                             std::to_string(n.of) + " frames)");
        return;
    case JobNotice::id3Kept:
        complain(n.file, "warning: the ID3v2 tag ahead of its FLAC stream is kept ahead of the new one");
        return;
    case JobNotice::leftAlone:
        complain(n.file, leftAloneWords(n.why) + "; nothing written (--emphasis=all converts it all)");
        return;
    case JobNotice::loudnessUpdated: {
        std::FILE* reports = isStandardOutput(n.destination.c_str()) ? stderr : stdout;
        for (const std::string& line : n.names)
            std::fprintf(reports, "%s\n", printable(n.file + ": " + line).c_str());
        return;
    }
    case JobNotice::loudnessNoRoom:
        complain(n.file, "warning: no room in its tags to add " + joinedNames(n.names));
        return;
    case JobNotice::albumNotWhole:
        complain(n.file, "warning: album tags left alone, as its album is not seen whole without " +
                             joinedNames(n.files) + ": " + joinedNames(n.names));
        return;
    case JobNotice::albumGainOff: {
        char off[64];
        std::snprintf(off, sizeof off, "%+.2f dB", n.decibels);
        complain(n.file, "warning: " + n.names.at(0) + " " + n.names.at(1) + " is off by " + off +
                             " for its album as it now stands (the file is not rewritten)");
        return;
    }
    }
}

void reportSaidLine(const SaidLine& line) {
    if (line.failure.failed())
        reportFailure(line.failure, line.data, line.source, line.destination);
    else
        reportJobNote(line.note);
}

void reportSaid(const JobSaid& s) {
    for (const SaidLine& line : s.lines)
        reportSaidLine(line);
}

void complain(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "%s\n", printable("toralune: " + file + ": " + reason).c_str());
}

std::string printable(const std::string& line) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    if (std::none_of(line.begin(), line.end(), [&](char c) { return control((unsigned char)c); }))
        return line;
    std::string shown;
    for (char ch : line) {
        const unsigned char c = (unsigned char)ch;
        const char* named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : nullptr;
        if (named != nullptr) {
            shown += named;
        } else if (control(c)) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
            shown += octal;
        } else {
            shown += ch;
        }
    }
    return shown;
}
