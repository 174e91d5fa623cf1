// Why a run stopped. The stages only say which; each command-line form words
// it once (classic_form.cpp, report.cpp).
#pragma once

#include <cstdint>
#include <string>

enum class Fault {
    none,
    readSource,        // a read of the source failed
    writeDestination,  // a write (or the close) of the destination failed
    notRiff,           // the RIFF tag or the form type is wrong
    fmtNotFound,
    fmtTooShort,
    notPcm,
    notStereo,
    not16Bit,
    unknownFormat,     // block align or byte rate do not fit the format
    rateOutOfRange,
    noPreciseDesign,   // the precise design has no accurate, stable form at this rate
    dataNotFound,
    noDs64,            // an RF64 file whose first chunk is not ds64
    notRereadable,     // auto gain needs to read the frames twice
    openSource,        // the source could not be opened
    createDestination, // the destination (or its temporary file) could not be created
    destinationExists, // and is not to be replaced
    outOfMemory,
    // FLAC, read. Where a frame is concerned, `detail` is the sample its
    // frame starts at.
    notFlac,           // the decoder found no stream
    flacNoStreamInfo,
    flacInitFailed,    // the decoder refused the file; detail: its init status
    flacDecoderFailed, // the decoder stopped; detail: its state
    flacLostSync,
    flacBadHeader,     // a frame header
    flacFrameCrc,      // a frame's CRC does not match its bytes
    flacUnparseable,
    flacBadMetadata,
    flacCutShort,      // detail: "FRAMES TOTAL": the frames it holds, STREAMINFO's length
    flacFormatChanges, // detail: "SAMPLE RATE CHANNELS BITS": where the frame starts, its format
    flacMd5Mismatch,   // the decoded audio is not what the stream signed
    flacSeekFailed,
    flacUnknownLead,   // bytes ahead of "fLaC" that are no ID3v2 tag libFLAC reads
    flacId3TooLong,    // detail: the tag's length in bytes
    flacCommentsTooLong, // detail: the block's number
    // A CUESHEET block that cannot be followed; detail: the track's number.
    cueNoLeadOut,
    cueTrackOutOfOrder, // starts before the track ahead of it
    cueTrackPastEnd,    // a flagged track starts past the end of the audio
    // FLAC, written.
    flacEncoderInit,   // detail: the init status, then the encoder's state where it has one
    flacEncoderFailed, // detail: the encoder's state
};

// What a stage hands back: which failure, the system's errno where a call
// failed (0 otherwise), and what the reporter may add to its words (a frame
// number, a sheet's line, the codec's state). Only a form's reporter words it.
struct Failure {
    Fault fault = Fault::none;
    int error = 0;
    std::string detail;
    bool failed() const { return fault != Fault::none; }
};
