/*
 * Keeps one constant table with a row for each operation and answers lookups from it. A row's
 * position is its key: Row turns the enumerator into an index without a search, and a compile-time
 * check keeps rows and enumeration in step. Words from a user or the ledger go the other way, by a
 * search for the row that carries them. The table is never written, so references and pointers
 * into it stay good for the whole run.
 */
#include "operations/catalogue.h"

#include <array>

namespace ops {
namespace {

using O = Operation;
using R = Runs;
using V = Verified;

// The window's texts are the language files' numbers (core/text_ids.h).
constexpr std::array<CatalogueRow, kOperationCount> kRows = {{
    {O::Reboot, "reboot", "reboot", "reboot", 5523, true, R::Exchange, V::ByReply},
    {O::Restore, "restore", "restore", "restore", 5524, true, R::Exchange, V::ByReply},
    {O::SyncTime, "sync-time", "time-sync", "sync-time", 5522, true, R::Exchange, V::ByReply},
    {O::SdCard, "sd-card", nullptr, "sd-card", 0, false, R::Exchange, V::ByDocument},
    {O::Wifi, "wifi", nullptr, "wifi", 0, false, R::Exchange, V::ByDocument},
    {O::Sound, "sound", "sound-test", "sound", 5527, true, R::Exchange, V::ByReply},
    // A step of the head is undone by the next: nothing to keep on record.
    {O::Ptz, "ptz", nullptr, "ptz", 0, true, R::Exchange, V::ByReply},
    {O::SetUid, "set-uid", "uid", "set-uid", 5520, true, R::Exchange, V::ByReply},
    {O::Encode, "encode", "encoding", "encode", 5525, true, R::Exchange, V::ByReply},
    {O::Osd, "osd", "osd", "osd", 5526, true, R::Exchange, V::ByReply},
    {O::Upgrade, "upgrade", "upgrade", "upgrade", 5521, true, R::Transfer, V::ByEndReply},
    {O::Verify, "verify", "verify", "verify", 6401, false, R::Discovery, V::ByDiscovery},
    {O::Label, "label", "label", "label", 6400, false, R::Local, V::ByFiles},
    {O::Print, "print", "print", "print", 6402, false, R::Local, V::ByQueue},
}};

// A row left out of the table would leave a zeroed one at its end, whose operation reads as Reboot
// (0), so a short table fails here too.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (static_cast<std::size_t>(kRows[i].operation) != i) return false;
  return true;
}
static_assert(InOrder(), "a row for each operation, in the order of the enumeration");

}  // namespace

const CatalogueRow& Row(Operation op) { return kRows[static_cast<std::size_t>(op)]; }

const CatalogueRow* Catalogue() { return kRows.data(); }

// Two passes, so that a ledger word wins over a typed word of any row. Rows without a ledger word
// are passed over in both: "ptz" finds nothing.
std::optional<Operation> RecordedOperation(const std::string& word) {
  for (const CatalogueRow& row : kRows)
    if (row.ledgerWord && word == row.ledgerWord) return row.operation;
  for (const CatalogueRow& row : kRows)
    if (row.ledgerWord && word == row.cliWord) return row.operation;
  return std::nullopt;
}

std::string RecordedWords() {
  std::string words, others;
  for (const CatalogueRow& row : kRows) {
    if (!row.ledgerWord) continue;
    words += (words.empty() ? "" : ", ") + std::string(row.ledgerWord);
    if (std::string(row.cliWord) != row.ledgerWord) others += ", " + std::string(row.cliWord);
  }
  // `others` starts with ", "; substr(1) drops the comma and keeps the space, giving " (or
  // sync-time, sound, set-uid, encode)".
  return words + (others.empty() ? "" : " (or" + others.substr(1) + ")");
}

}  // namespace ops
