#pragma once
// Reading one key of one section of an INI file, as the desktop's own reader does:
// section and key names compared without regard to case, blanks around names and
// values trimmed, a value inside matching quotes unquoted, the first matching
// section and key used, the value cut to kIniValueMax characters. Files are UTF-8,
// with or without a byte-order mark (a UTF-16LE file with its mark is read too).
// A missing file, section or key gives an empty text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr std::size_t kIniValueMax = 259;

std::wstring ReadIniString(const std::wstring& path, std::wstring_view section, std::wstring_view key);

// The same on the file's text; nullopt when the section or key is missing, so a
// caller can tell a missing key from an empty value.
std::optional<std::wstring> IniFind(std::wstring_view text, std::wstring_view section, std::wstring_view key);

// The text of a file as the reader sees it (byte-order mark removed); empty when the
// file cannot be read or is no regular file (a FIFO or a device is never read from).
std::wstring ReadIniText(const std::wstring& path);
