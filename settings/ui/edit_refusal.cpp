/*
 * Marks a line edit as refused and explains why, keeping the state on the widget itself as two
 * dynamic properties. ShowRefusal sets the mark, and the handler that WatchRefusals connects
 * removes it.
 */
#include "settings/ui/edit_refusal.h"

#include <QLineEdit>
#include <QToolTip>

namespace {

constexpr char kRefused[] = "sorbeckRefused";
constexpr char kStandingTip[] = "sorbeckStandingTip";

}  // namespace

void WatchRefusals(QLineEdit* edit, const QString& standing) {
  edit->setProperty(kStandingTip, standing);
  edit->setToolTip(standing);
  // textEdited follows the user's own edits and not setText, so filling the field from code leaves
  // a refusal standing.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit] {
    if (!RefusalShown(edit)) return;
    edit->setProperty(kRefused, false);
    edit->setStyleSheet(QString());
    edit->setToolTip(edit->property(kStandingTip).toString());
  });
}

void ShowRefusal(QLineEdit* edit, const QString& why) {
  edit->setProperty(kRefused, true);
  edit->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #d00000; }"));
  edit->setToolTip(why);
  QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), why, edit);
}

bool RefusalShown(const QLineEdit* edit) { return edit->property(kRefused).toBool(); }
