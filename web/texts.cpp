/*
 * Fills one number-to-text map per language from INI files, and picks the language for a browser's
 * Accept-Language header. Load gathers the wanted numbers once, then for each language takes the
 * first file whose id matches, or else the built-in copy, and stores the strings as UTF-8. Of and
 * Problem only read what the latest Load left, so Load has to run before them.
 */
#include "web/texts.h"

#include <QFile>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text_ids.h"
#include "operations/catalogue.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace web {
namespace {

// Besides its own, the page shows the window's words of the operations on record and
// of their results.
std::vector<int> PageNumbers() {
  std::vector<int> numbers;
  for (int n = text_ids::kFactoryViewFirst; n <= text_ids::kFactoryViewLast; ++n) numbers.push_back(n);
  // An operation adds its text only when it has both a ledger word and a nonzero window text.
  // Repeated numbers do no harm, as Load assigns by number and writes the same text again.
  for (std::size_t i = 0; i < ops::kOperationCount; ++i)
    if (ops::Catalogue()[i].ledgerWord && ops::Catalogue()[i].windowText)
      numbers.push_back(ops::Catalogue()[i].windowText);
  numbers.insert(numbers.end(), std::begin(text_ids::kHistoryResults), std::end(text_ids::kHistoryResults));
  return numbers;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a byte above 127 must become
  // unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::wstring BuiltIn(const char* name) {
  QFile file(QString(":/web/lang/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  std::wstring text = FromCodePage(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  // A byte order mark left in place would become part of the first line.
  if (!text.empty() && text[0] == L'\xFEFF') text.erase(0, 1);
  return text;
}

}  // namespace

const char* LanguageTag(Language language) { return language == Language::Chinese ? "zh-CN" : "en"; }

Language FromAcceptLanguage(const std::string& header) {
  // "zh-CN,zh;q=0.9,en;q=0.8": ranges with optional weights; the heaviest known wins,
  // the earlier of two equal ones.
  double best = 0;
  Language chosen = Language::English;
  std::size_t start = 0;
  // The last item moves start to size + 1, which ends the loop. An empty header gives one empty
  // item that matches nothing, so English stays.
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    const std::string item = header.substr(start, end - start);
    start = end + 1;
    const std::size_t semi = item.find(';');
    const std::string range = Lower(Trim(item.substr(0, semi)));
    double weight = 1;
    if (semi != std::string::npos) {
      const std::string param = Lower(Trim(item.substr(semi + 1)));
      if (param.rfind("q=", 0) == 0) weight = std::strtod(param.c_str() + 2, nullptr);
    }
    const bool chinese = range == "zh" || range.rfind("zh-", 0) == 0;
    const bool english = range == "en" || range.rfind("en-", 0) == 0;
    // "en;q=0.8, zh-CN;q=0.9" picks English at 0.8, then Chinese at 0.9. Since best starts at 0, a
    // range with q=0 or an unreadable weight cannot win.
    if ((chinese || english) && weight > best) {
      best = weight;
      chosen = chinese ? Language::Chinese : Language::English;
    }
  }
  return chosen;
}

void Texts::Load() {
  std::vector<std::wstring> dirs = {CurrentDirectory()};
  const std::wstring exe = ExecutableDirectory();
  if (!exe.empty()) {
    dirs.push_back(exe);
    dirs.push_back(exe + L"/../share/sorbeck");
  }
  Load(dirs);
}

void Texts::Load(const std::vector<std::wstring>& dirs) {
  problem_.clear();
  // Index 0 is Chinese and 1 is English; the built-in names below and Of rely on this order.
  const wchar_t* ids[] = {L"0804", L"0409"};
  const std::vector<int> numbers = PageNumbers();
  for (int l = 0; l < 2; ++l) {
    texts_[l].clear();
    std::wstring text;
    for (const std::wstring& dir : dirs) {
      if (dir.empty()) continue;
      for (const std::wstring& name : ListDirectory(dir, L"*.ini", /*filesOnly=*/true)) {
        std::wstring candidate = ReadIniText(dir + L"/" + name);
        if (IniFind(candidate, L"Language", L"id").value_or(L"") == ids[l]) {
          text = std::move(candidate);
          break;
        }
      }
      if (!text.empty()) break;
    }
    // A program without its language files beside it (sorbeckctl alone, a build tree)
    // has the ones it was built with.
    if (text.empty()) text = BuiltIn(l == 0 ? "cn.ini" : "en.ini");
    // The other language is still loaded; this one keeps an empty map, without even empty entries.
    if (text.empty()) {
      problem_ += std::string(problem_.empty() ? "" : "; ") + "no language file with id " + ToUtf8(ids[l]);
      continue;
    }
    for (int n : numbers) texts_[l][n] = ToUtf8(IniFind(text, L"STRINGTABLE", std::to_wstring(n)).value_or(L""));
  }
}

const std::map<int, std::string>& Texts::Of(Language language) const {
  return texts_[language == Language::Chinese ? 0 : 1];
}

std::string Texts::Problem() const { return problem_; }

}  // namespace web
