// Why a run stopped. The stages only say which; each command-line form words
// it once (classic_form.cpp, new_form.cpp).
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
    cannotOpen,        // the source cannot be opened (errno)
    isDirectory,       // the source is a directory
    flacFromPipe,      // a FLAC stream is read from a file, not a pipe
    flacStream,        // the FLAC decoder refused the stream (detail: its words)
    flacFormat,        // FLAC of other channels or bits than we take
    flacEndsEarly,     // a FLAC stream ends before its STREAMINFO's frames (detail: "N of its M")
    flacEncoder,       // the FLAC encoder refused the stream (detail: its words)
    tooLongForWave,    // the frames are more than a WAVE file holds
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
