/*
 * Picks one language file by the id written in each candidate and keeps only its path, from which
 * the lookups then read; Load has to run before them.
 */
#include "core/language_table.h"

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/language_id.h"

void LanguageTable::Load() { Load(UserDefaultLanguageId()); }

void LanguageTable::Load(const std::wstring& userLanguageId) {
  // A program started from a desktop menu has no language file in its working
  // directory: then the files beside it, or its installed ones, serve.
  const std::wstring exe = ExecutableDirectory();
  if (exe.empty()) return Load(userLanguageId, {});
  Load(userLanguageId, {exe, exe + L"/../share/sorbeck"});
}

void LanguageTable::Load(const std::wstring& userLanguageId, const std::vector<std::wstring>& fallbackDirs) {
  // Emptied first because an empty path_ is what lets the fallback folders be tried, and so that a
  // repeated Load drops the earlier choice.
  path_.clear();
  Choose(CurrentDirectory(), userLanguageId);
  // The first folder to yield a file wins, even if that is only an 0409 file and a later folder
  // has the user's language.
  for (const std::wstring& dir : fallbackDirs)
    if (path_.empty()) Choose(dir, userLanguageId);
}

void LanguageTable::Choose(const std::wstring& dir, const std::wstring& userLanguageId) {
  if (dir.empty()) return;
  const std::wstring prefix = dir == L"/" ? dir : dir + L"/";
  for (const std::wstring& name : ListDirectory(dir, L"*.ini", /*filesOnly=*/true)) {
    const std::wstring full = prefix + name;
    if (full.size() > kMaxPath) continue;
    const std::wstring id = ReadIniString(full, L"Language", L"id");
    if (id == userLanguageId) {
      path_ = full;
      return;
    }
    // The scan goes on from here, so a later exact match, or a later 0409 file, replaces this
    // choice.
    if (id == L"0409") path_ = full;
  }
}

std::wstring LanguageTable::Id() const {
  return path_.empty() ? std::wstring() : ReadIniString(path_, L"Language", L"id");
}

std::wstring LanguageTable::CtrlText(int number) const {
  return ReadIniString(path_, L"CTRLSTRINGTABLE", std::to_wstring(number));
}

std::wstring LanguageTable::String(int number) const {
  return ReadIniString(path_, L"STRINGTABLE", std::to_wstring(number));
}
