#include "cli/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char* const WHAT_WE_TAKE = "(16- or 24-bit integer PCM, 2 channels)";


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

void reportFault(Fault fault, const SampleData& data, int systemError, const std::string& source,
                 const std::string& destination, const std::string& detail) {
    switch (fault) {
    case Fault::none:
        return;
    case Fault::readSource:
        complain(source, "can't read" + systemReason(systemError));
        return;
    case Fault::writeDestination:
        complain(destination, "can't write" + (systemError == 0 && !detail.empty() ? ": " + detail
                                                                                   : systemReason(systemError)));
        return;
    case Fault::notRiff:
        // A pipe's bytes cannot be looked past an ID3v2 tag and read again.
        complain(source, data.riffTag == chunkTag('f', 'L', 'a', 'C') ? FLAC_NOT_FROM_A_PIPE
                         : (data.riffTag & 0xFFFFFF) == (chunkTag('I', 'D', '3', 0) & 0xFFFFFF)
                             ? "not a RIFF/WAVE file, and a FLAC stream behind an ID3v2 tag is read from a file, not a pipe"
                             : "not a RIFF/WAVE file");
        return;
    case Fault::fmtNotFound:
        complain(source, "not a WAVE file: no fmt chunk");
        return;
    case Fault::fmtTooShort:
        complain(source, "damaged WAVE file: the fmt chunk is too short");
        return;
    case Fault::dataNotFound:
        complain(source, "damaged WAVE file: no data chunk");
        return;
    case Fault::noDs64:
        complain(source, "damaged RF64 file: no ds64 chunk first");
        return;
    case Fault::notPcm:
    case Fault::notStereo:
    case Fault::not16Bit:
        complain(source, formatWords(data.format) + " is not supported " + WHAT_WE_TAKE);
        return;
    case Fault::unknownFormat:
        complain(source, "damaged format record (block align " + std::to_string(data.format.blockAlign) +
                             ", byte rate " + std::to_string(data.format.byteRate) + ")");
        return;
    case Fault::rateOutOfRange:
        complain(source, "sample rate " + std::to_string(data.format.sampleRate) +
                             " S/sec is not supported (6367 S/sec or more)");
        return;
    case Fault::notRereadable:
        complain(source, "normalizing reads the frames twice: give a regular file, not a pipe");
        return;
    case Fault::noPreciseDesign:
        complain(source, "sample rate " + std::to_string(data.format.sampleRate) +
                             " S/sec has no precise de-emphasis design (--filter=classic takes it)");
        return;
    case Fault::cannotOpen:
        complain(source, "can't open" + systemReason(systemError));
        return;
    case Fault::isDirectory:
        complain(source, "is a directory");
        return;
    case Fault::flacFromPipe:
        complain(source, FLAC_NOT_FROM_A_PIPE);
        return;
    case Fault::flacStream:
        complain(source, detail);
        return;
    case Fault::flacFormat:
        complain(source, channelWords(data.format.channels) + std::to_string(data.format.bitsPerSample) +
                             "-bit FLAC is not supported (16- or 24-bit, 2 channels)");
        return;
    case Fault::flacEndsEarly:
        complain(source, "damaged FLAC stream (it ends after " + detail + " frames)");
        return;
    case Fault::flacEncoder:
        complain(destination, detail);
        return;
    case Fault::tooLongForWave:
        complain(destination, "too long for a WAVE file");
        return;
    }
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
