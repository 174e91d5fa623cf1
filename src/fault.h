// Why a run stopped. The stages only say which; each command-line form words
// it once (cli/classic_form.cpp; the new form in cli/report.cpp).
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
    flacFrameUnnumbered, // a frame of a section encoded apart could not be given its number

    // A cue sheet that cannot be followed (plan/cue_sheet.h); `detail` is
    // the line or track at fault, where there is one.
    damagedSheet,
    sheetBadUtf16,     // its UTF-16 text is damaged
    sheetHoldsNul,
    sheetNamesSeveral, // a CUESHEET comment's sheet names several files

    // What the plan refuses before any work (plan/conversion_plan.h).
    directoryNoTarget,     // a directory as SOURCE, without -t DIR
    directoryNoRecursion,  // a directory under -t DIR, without -r
    standardInputUnderDir, // "-" has no name to go under DIR
    unreadableDirectory,   // the -r walk could not read a directory
    operandInTarget,       // a -r operand is DIR or lies in it
    sheetFileNotRegular,   // `detail`: the FILE name
    sheetFileThroughLink,  // `detail`: the FILE name; the link is named too
    sheetFileInTarget,     // `detail`: the FILE name; DIR's path is named too
    sheetFileOutside,      // `detail`: the FILE name
    sheetFileMissing,      // `detail`: the FILE name; where it was looked for too
    sheetFilesUnfit,       // some of a sheet's files cannot be converted
    newSheetTaken,         // the new sheet's destination exists
    sheetFilesUnfitAndTaken,
    sheetBesideUnreadable, // the sheet beside a named source cannot be read
    sheetBesideMisfit,     // it does not fit the source it names
    sheetsBesideTwo,       // two sheets beside a named source name it
    commentUnreadable,     // a FLAC source's CUESHEET comment cannot be followed
    namedByTwoSheets,      // -r: two sheets name one file; `detail`: the file
    sameDestination,       // two sources would be written to one destination (`detail`)
    isDirectory,       // the source is a directory
    flacFromPipe,      // a FLAC stream is read from a file, not a pipe
    flacFormat,        // FLAC of other channels or bits than we take
    tooLongForWave,    // the frames are more than a WAVE file holds

    // A job's ends (run/job_ends.h).
    destinationIsLink,      // under -r: a symbolic link, which may lead out of DIR
    destinationThroughLink, // under -r: `detail` the link on its way
    destinationDangling,    // a dangling symbolic link
    sameFileAsSource,       // `detail`: the destination, the source's own file
    headerTooSmall,         // the header's sizes do not fit a word of `detail` bits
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
