#pragma once
// File-dialog filters: the desktop form "Name(*.a;*.b)|*.a;*.b|All(*.*)|*.*||" as
// Qt's "Name (*.a *.b);;All (*)". "*.*" becomes "*", which matches names without a dot too.
#include <string>

std::wstring QtFileFilterFromDesktop(const std::wstring& filter);
