#pragma once
// Texts that arrive as bytes (device datagrams and replies, pool file names, language
// files). Valid UTF-8 is read as UTF-8; anything else as GB 18030, the superset of the
// GBK code page that devices made for Chinese PCs write. In a text that is neither,
// each byte that is no part of a UTF-8 character is spelled "<0xFE>", so no byte is
// dropped and two texts that differ never read alike. A leading byte-order mark is
// kept as U+FEFF. Only the shown text is decoded: whatever goes back to a device keeps
// its original bytes.
#include <string>
#include <string_view>

std::wstring FromCodePage(std::string_view bytes);
std::string ToUtf8(std::wstring_view text);
