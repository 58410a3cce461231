#pragma once
// Texts from devices, pool files and packages as they are shown to people: a character
// that would hide, reorder or cut what is shown (C0 and C1 controls, bidirectional
// controls such as U+202E, zero-width and other invisible format characters, the line
// and paragraph separators, noncharacters) is shown as "<U+202E>" instead, so two
// different texts never look alike and a UID never reads backwards. Only what is shown
// changes: what goes to a device, into a QR symbol or on record keeps the text as it is.
#include <string>
#include <string_view>

// True for the characters VisibleText spells out.
bool IsHiddenCharacter(char32_t c);

// `text` with each hidden character replaced by "<U+XXXX>" (at least four hex digits).
std::wstring VisibleText(std::wstring_view text);

// Device bytes (read as FromCodePage reads them) as visible UTF-8.
std::string VisibleUtf8(std::string_view bytes);
