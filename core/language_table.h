#pragma once
// The language file chosen at start-up and the two lookups by number. Every lookup
// reads the file again; a missing file, section or key gives an empty text.
#include <cstddef>
#include <string>
#include <vector>

class LanguageTable {
 public:
  // Longest path kept; a file whose path would be longer is not chosen (its texts
  // could only be reached through a cut path, which may name another file).
  static constexpr std::size_t kMaxPath = 259;

  // Chooses among the *.ini files of the current directory: the first whose
  // [Language] id equals the user's language id, else the last one with "0409".
  // Only when that directory has none to choose, the program's own folder and then
  // its installed share/sorbeck are looked at by the same rule.
  void Load();
  void Load(const std::wstring& userLanguageId);
  // The same with the folders looked at when the current directory has no file to
  // choose, in order (the program's folder and its share/sorbeck by default).
  void Load(const std::wstring& userLanguageId, const std::vector<std::wstring>& fallbackDirs);

  std::wstring CtrlText(int number) const;  // [CTRLSTRINGTABLE]
  std::wstring String(int number) const;    // [STRINGTABLE]

  // The chosen file's [Language] id ("0804"); empty when none was chosen.
  std::wstring Id() const;

  // The chosen file's full path; empty when none was chosen.
  const std::wstring& Path() const { return path_; }

 private:
  void Choose(const std::wstring& dir, const std::wstring& userLanguageId);

  std::wstring path_;
};
