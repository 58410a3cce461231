/*
 * Translates between POSIX locale names and Windows language identifiers through one table,
 * kLocales. LanguageIdForLocaleName normalises the name and asks Find for language plus territory,
 * then for the language alone. UserDefaultLanguageId feeds it the environment's locale, and
 * LocaleNameForLanguageId searches the same table the other way, where the order of entries
 * decides which name an identifier gets.
 */
#include "platform/language_id.h"

#include <cstdlib>
#include <cctype>

namespace {

// Both pointers refer to string literals, so an entry found stays valid for the whole run.
struct LocaleId {
  const char* name;  // "ll_TT", or "ll" for a language's primary form
  const wchar_t* id;
};

// Primary forms first per language, so a territory we do not list still finds one.
constexpr LocaleId kLocales[] = {
    {"zh", L"0804"},    {"zh_CN", L"0804"}, {"zh_TW", L"0404"}, {"zh_HK", L"0C04"}, {"zh_SG", L"1004"},
    {"zh_MO", L"1404"}, {"en", L"0409"},    {"en_US", L"0409"}, {"en_GB", L"0809"}, {"en_AU", L"0C09"},
    {"en_CA", L"1009"}, {"en_NZ", L"1409"}, {"en_IE", L"1809"}, {"en_ZA", L"1C09"}, {"en_IN", L"4009"},
    {"en_SG", L"4809"}, {"de", L"0407"},    {"de_DE", L"0407"}, {"de_CH", L"0807"}, {"de_AT", L"0C07"},
    {"de_LU", L"1007"}, {"de_LI", L"1407"}, {"fr", L"040C"},    {"fr_FR", L"040C"}, {"fr_BE", L"080C"},
    {"fr_CA", L"0C0C"}, {"fr_CH", L"100C"}, {"fr_LU", L"140C"}, {"es", L"0C0A"},    {"es_ES", L"0C0A"},
    {"es_MX", L"080A"}, {"es_AR", L"2C0A"}, {"es_CO", L"240A"}, {"es_CL", L"340A"}, {"es_US", L"540A"},
    {"it", L"0410"},    {"it_IT", L"0410"}, {"it_CH", L"0810"}, {"pt", L"0816"},    {"pt_PT", L"0816"},
    {"pt_BR", L"0416"}, {"nl", L"0413"},    {"nl_NL", L"0413"}, {"nl_BE", L"0813"}, {"ja", L"0411"},
    {"ko", L"0412"},    {"ru", L"0419"},    {"pl", L"0415"},    {"cs", L"0405"},    {"sk", L"041B"},
    {"da", L"0406"},    {"sv", L"041D"},    {"sv_FI", L"081D"}, {"nb", L"0414"},    {"no", L"0414"},
    {"nn", L"0814"},    {"fi", L"040B"},    {"el", L"0408"},    {"hu", L"040E"},    {"tr", L"041F"},
    {"ro", L"0418"},    {"bg", L"0402"},    {"hr", L"041A"},    {"sl", L"0424"},    {"sr", L"241A"},
    {"uk", L"0422"},    {"be", L"0423"},    {"lt", L"0427"},    {"lv", L"0426"},    {"et", L"0425"},
    {"he", L"040D"},    {"ar", L"0401"},    {"ar_SA", L"0401"}, {"ar_EG", L"0C01"}, {"ar_AE", L"3801"},
    {"fa", L"0429"},    {"hi", L"0439"},    {"th", L"041E"},    {"vi", L"042A"},    {"id", L"0421"},
    {"ms", L"043E"},    {"ca", L"0403"},    {"eu", L"042D"},    {"gl", L"0456"},    {"is", L"040F"},
    {"ga", L"083C"},    {"ka", L"0437"},    {"kk", L"043F"},    {"bn", L"0445"},    {"ta", L"0449"},
    {"ur", L"0420"},    {"sw", L"0441"},
};

// Compares exactly, so the caller must bring the name into the table's spelling first: lower-case
// language, '_', upper-case territory.
const wchar_t* Find(const std::string& name) {
  for (const LocaleId& l : kLocales)
    if (name == l.name) return l.id;
  return nullptr;
}

}  // namespace

std::wstring LanguageIdForLocaleName(std::string_view localeName) {
  // Strip ".codeset" and "@modifier".
  std::string_view base = localeName.substr(0, localeName.find_first_of(".@"));
  // Both separators are accepted, so "de-at" is looked up as "de_AT". Without a separator the
  // whole base is the language.
  const std::size_t sep = base.find_first_of("_-");
  std::string lang(base.substr(0, sep));
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string territory;
  if (sep != std::string_view::npos) {
    territory = std::string(base.substr(sep + 1));
    for (char& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The more exact name goes first: "de_AT" gives "0C07", while "de_XX" misses here and falls back
  // to "de" with "0407".
  if (!territory.empty())
    if (const wchar_t* id = Find(lang + "_" + territory)) return id;
  if (const wchar_t* id = Find(lang)) return id;
  return L"0409";
}

std::wstring UserDefaultLanguageId() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty text counts as unset, and the next one is tried.
    if (v != nullptr && *v != '\0') return LanguageIdForLocaleName(v);
  }
  return LanguageIdForLocaleName("C");
}

std::string LocaleNameForLanguageId(std::wstring_view id) {
  // The first entry with a territory wins: "0804" is zh_CN, not plain "zh".
  const char* primary = nullptr;
  // Identifiers are compared exactly, so hexadecimal letters must be upper-case.
  for (const LocaleId& l : kLocales) {
    if (id != l.id) continue;
    if (std::string_view(l.name).find('_') != std::string_view::npos) return l.name;
    // Keeps the first plain name for languages listed without a territory: "0411" gives "ja", and
    // "0414" gives "nb" because it stands before "no".
    if (!primary) primary = l.name;
  }
  return primary ? primary : "";
}
