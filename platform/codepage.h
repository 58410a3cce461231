#pragma once
// Texts that arrive as bytes (device datagrams and replies, pool file names, language
// files). Valid UTF-8 is read as UTF-8; anything else as GB 18030, the superset of the
// GBK code page that devices made for Chinese PCs write. Bytes that are neither
// become U+FFFD instead of being dropped or misread. Only the shown text is decoded:
// whatever goes back to a device keeps its original bytes.
#include <string>
#include <string_view>

std::wstring FromCodePage(std::string_view bytes);
std::string ToUtf8(std::wstring_view text);
