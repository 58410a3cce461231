#pragma once
// Diagnostic lines of the headless core: discovery's socket troubles, the exchange's
// trace. They go to one destination that the program chooses, never into its own
// output: the window leaves them on standard output, sorbeckctl sends them to
// standard error with --verbose and nowhere without. Every function here may be
// called from any thread.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

enum class DiagLevel : int {
  Trace = 0,    // every exchange's request and reply
  Info = 1,     // a worker started
  Warning = 2,  // something failed or was refused; discovery goes on
};

// Writes one line, when a destination is set and `level` reaches the threshold. The
// format holds the whole line, its ending included. Lines of several threads never
// interleave.
void Diag(DiagLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether a line of `level` would be written: a caller may skip preparing one.
bool DiagEnabled(DiagLevel level);

// Lines go to `stream`, flushed after each (standard output until set; nullptr:
// nowhere).
void SetDiagStream(std::FILE* stream);
// Lines go to `writer` instead. It is called under the sink's lock, so it must not
// call Diag; an empty function means nowhere.
using DiagWriter = std::function<void(DiagLevel level, std::string_view line)>;
void SetDiagWriter(DiagWriter writer);
// Lines below `level` are dropped (Trace, the default, keeps all).
void SetDiagThreshold(DiagLevel level);

// Bytes a device chose, made fit for a terminal line: control characters (C0, DEL and
// C1, raw or UTF-8 encoded) and bytes that are no UTF-8 are shown as \xNN (\n, \r
// and \t by name), a backslash as \\, so nothing the device sends acts on the
// terminal. At most `limit` characters of it are kept, cut on a whole character,
// followed by a note of how many bytes were left out.
constexpr std::size_t kDiagTextLimit = 4096;
std::string DiagPrintable(std::string_view bytes, std::size_t limit = kDiagTextLimit);
