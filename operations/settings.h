#pragma once
// Where a bench keeps its records and takes its UIDs, once for every face: the PC's one
// ledger (a file, or a server reached through a spool beside that file), the UID pool,
// the label queue and the station's name. Each comes from the command line, else the
// environment, else the settings file (platform/config_file.h), else its default; and
// each says where it came from. Whichever pool a command uses, its records go to the
// same ledger; one that an earlier Sorbeck kept beside a pool is merged in once.
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace ops {

struct Setting {
  std::string value;
  // "--ledger", "SORBECK_LEDGER", "FILE, line N" or "default"
  std::string from;
};

struct Settings {
  Setting ledger;                     // this PC's ledger file; a server's spool is kept beside it
  Setting server;                     // a postgresql:// URI: the shared ledger; empty: the file is the ledger
  Setting pool;                       // the folder holding Encrypts and UsedEncrypts
  Setting labelQueue;                 // the print queue of the labels; empty when none is set
  Setting station;                    // this PC's name in the records
  std::vector<std::string> files;     // settings files that were read
  std::vector<std::string> problems;  // their lines that were not taken, for people

  std::string Where() const;  // what ledger::Open takes
  std::string Spool() const;  // a server's spool, beside the ledger file
};

// The values typed on the command line; empty when not given. `ledger` is a file or a
// postgresql:// URI.
struct GivenSettings {
  std::string ledger;
  std::string pool;
  std::string labelQueue;
  std::string station;
};

// The keys of the settings file.
const std::vector<std::string>& SettingKeys();  // ledger, server, pool, label-queue, station

Settings ResolveSettings(const GivenSettings& given);

struct PcLedger {
  std::unique_ptr<ledger::Ledger> ledger;  // null on error, and when there is none yet
  ledger::Error error;
  // For reading: this PC has no ledger yet where it keeps one by default (nothing was
  // made); a ledger named and missing is an error.
  bool noneYet = false;
  // Said once, when it happened: an older ledger merged in; for reading, one that waits
  // to be merged.
  std::vector<std::string> notes;
};

// The PC's ledger. For writing, its folder is made when it is the default one, and a
// ledger or spool an earlier Sorbeck kept beside the pool is merged in, then renamed
// "<name>.merged" so that it is merged once. For reading nothing is made or merged.
PcLedger OpenPcLedger(const Settings& settings, bool forReading);

}  // namespace ops
