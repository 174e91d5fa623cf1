// Tag names, as taggers and rippers write them, that a conversion concerns:
// FLAC comments and the TXXX frames of a WAVE file's id3 chunk alike.
#pragma once

#include <string>

// Names that claim emphasis: taken out of a converted file.
bool claimsEmphasis(const std::string& name);
// Names whose values the new audio makes wrong: left alone, and named.
bool staleAfterConversion(const std::string& name);
