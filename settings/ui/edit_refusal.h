#pragma once
// An edit that refused what it was given says why: a red frame, and the reason as its
// tool tip, shown beside it at once. The mark goes with the next edit, and the tool tip
// back to `standing` (WatchRefusals, once per edit).
#include <QString>

class QLineEdit;

void WatchRefusals(QLineEdit* edit, const QString& standing);
void ShowRefusal(QLineEdit* edit, const QString& why);
bool RefusalShown(const QLineEdit* edit);
