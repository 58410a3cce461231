#pragma once
// Command line values of the encoding and OSD commands, mapped onto the records the
// command builders take. Defaults are those the two dialogs open with.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/command_client.h"

struct EncodeOptions {
  int channel = 1;  // numbered from 1 as the dialog shows it; sent as the index from 0
  std::string mainResolution = "720p";
  std::string mainFps = "full";
  std::string mainBitrateType = "cbr";
  std::string mainBitrate = "2048";  // Kbps, read by setting_values::BitrateFromText as the dialog reads it
  std::string mainQuality = "highest";
  std::string mainCodec = "h264";
  std::string subResolution = "cif";
  std::string subFps = "full";
  std::string subBitrate = "256";
  std::string subCodec = "h264";
};

// Accepted words of each choice, in the dialogs' order. Frame rates are words "1" to
// "25" and "full"; resolutions, quality and time format also take their number.
const std::vector<std::pair<std::string, int>>& MainResolutionChoices();
const std::vector<std::pair<std::string, int>>& SubResolutionChoices();
const std::vector<std::pair<std::string, int>>& FrameRateChoices();  // value in 1/100 fps
const std::vector<std::pair<std::string, int>>& BitrateTypeChoices();
const std::vector<std::pair<std::string, int>>& QualityChoices();
const std::vector<std::pair<std::string, int>>& CodecChoices();

// The value of `word` in `choices` (case-insensitive), or with `valueAsNumber` also the
// entry whose value is written as `word`; nullopt when it is neither.
std::optional<int> LookUpChoice(const std::vector<std::pair<std::string, int>>& choices, const std::string& word,
                                bool valueAsNumber = false);
std::string ChoiceWords(const std::vector<std::pair<std::string, int>>& choices);
// For a help text: "a, b or c", with `values` also ", or its number: 6, 3 or 7" (the
// numbers LookUpChoice takes), or "0 to 5" when the numbers are the positions.
std::string ChoiceHelp(const std::vector<std::pair<std::string, int>>& choices, bool values);

// Fails with a message for people when a value is out of range or not a choice.
bool ToStreamEncodeParams(const EncodeOptions& o, StreamEncodeParams* out, std::string* error);

struct OsdOptions {
  std::string text[6] = {"CH01", "", "", "", "", ""};
  bool textGiven[6] = {};
  std::vector<int> hide;  // overlays 1..6 whose switch is off
  std::string position[6] = {"topleft", "topleft", "topleft", "topleft", "topleft", "topleft"};
  bool noTime = false;
  std::string timePosition = "topright";
  std::string timeFormat = "YYYYMMDDWhhmmss";
};

const std::vector<std::pair<std::string, int>>& TimeFormatChoices();

// "topleft", "topright", "bottomright", "bottomleft", "center" on the 704 x 576 picture,
// or "X,Y" with decimal numbers (not limited to the picture). Gives X and Y.
std::optional<std::pair<float, float>> ParseOsdPosition(const std::string& text);

// Overlay 1 is shown with "CH01" unless hidden; overlays 2 to 6 are shown when given a
// text; the time overlay is shown unless noTime. Texts hold at most 21 UTF-16 units.
bool ToOsdParams(const OsdOptions& o, OsdParams* out, std::string* error);
