#pragma once
// The page's texts in both languages, read once from the program's language files (the
// same files and folders as the window's; else the copies built into the program), and
// the language a browser asks for.
#include <map>
#include <string>
#include <vector>

namespace web {

enum class Language { Chinese, English };

// "zh-CN" or "en": the page's lang attribute.
const char* LanguageTag(Language language);

// The language of an Accept-Language header: the first of the listed languages, by
// weight, that is Chinese or English; English when none is.
Language FromAcceptLanguage(const std::string& header);

class Texts {
 public:
  // Each language's file is looked for in `dirs`, in order: a *.ini file whose
  // [Language] id is "0804" (Chinese) or "0409" (English).
  void Load(const std::vector<std::wstring>& dirs);
  // The working directory, then the program's folder and its share/sorbeck.
  void Load();

  // Number -> text (UTF-8) of every number the page uses; a missing text is empty.
  const std::map<int, std::string>& Of(Language language) const;
  // Whether a file was found for each language: which path, or why not.
  std::string Problem() const;

 private:
  std::map<int, std::string> texts_[2];
  std::string problem_;
};

}  // namespace web
