#pragma once
// Texts that arrive as bytes (device datagrams and replies, pool file names)
// are in the PC's 8-bit code page. On Linux that code page is UTF-8; bytes that
// are not valid UTF-8 become U+FFFD instead of being dropped or misread.
#include <string>
#include <string_view>

std::wstring FromCodePage(std::string_view bytes);
std::string ToUtf8(std::wstring_view text);
