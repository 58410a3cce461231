#pragma once
// The user's default language as the four upper-case hexadecimal digits of its
// Windows language identifier ("0804", "0409"), which is what language files carry.
#include <string>
#include <string_view>

// From a POSIX locale name such as "zh_CN.UTF-8" or "de_DE@euro". A known language
// with an unknown territory gives that language's primary form ("de_XX" -> "0407");
// an unknown language, "C" and "POSIX" give "0409".
std::wstring LanguageIdForLocaleName(std::string_view localeName);

// From the environment in POSIX order: LC_ALL, LC_MESSAGES, then LANG.
std::wstring UserDefaultLanguageId();

// The locale name of a language identifier, as toolkits name their translations
// ("0804" -> "zh_CN", "0409" -> "en_US"); empty for an identifier not known here.
std::string LocaleNameForLanguageId(std::wstring_view id);
