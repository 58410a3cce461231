#pragma once
// The station's --encoding and --osd values: the encode and osd commands' own options,
// written KEY=VALUE, mapped onto the same records and checked by the same rules.
#include <string>
#include <vector>

#include "ctl/params.h"

// KEY=VALUE items (each may hold several, separated by commas) onto the encode
// command's options: channel, main-resolution, main-fps, main-bitrate-type,
// main-bitrate, main-quality, main-codec, sub-resolution, sub-fps, sub-bitrate,
// sub-codec; "defaults" alone keeps them all. False with a message for people.
bool ParseEncodingItems(const std::vector<std::string>& items, EncodeOptions* out, std::string* error);
// One KEY=VALUE per item (a text may hold commas) onto the osd command's options:
// text1..text6, pos1..pos6, hide=N, no-time, time-pos, time-format; "defaults" alone.
bool ParseOsdItems(const std::vector<std::string>& items, OsdOptions* out, std::string* error);
