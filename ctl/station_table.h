#pragma once
// What the station shows: a table redrawn in place on a terminal (at most ten times a
// second, the station's pace), one plain line per change when the output is a file or
// a pipe, or one JSON object per line (--json) for a line's own dashboard. Device texts
// are untrusted: the table and the lines spell out control and invisible characters.
#include <cstdio>
#include <memory>
#include <string>

#include "station/station.h"

class StationOutput : public station::Sink {
 public:
  // After the station has stopped: the last table, or the closing totals.
  virtual void Finish() = 0;
};

// The heading says what this station does, in a few words.
std::unique_ptr<StationOutput> MakeStationTable(std::FILE* out, std::string heading, bool colour);
std::unique_ptr<StationOutput> MakeStationLines(std::FILE* out);
std::unique_ptr<StationOutput> MakeStationJson(std::FILE* out);

// The table's lines for a terminal of `rows` x `columns`, without colour: what
// MakeStationTable draws.
std::vector<std::string> StationTableLines(const std::string& heading, const std::vector<station::DeviceView>& devices,
                                           const station::Totals& totals, const std::vector<std::string>& notices,
                                           int rows, int columns, bool colour);
