#pragma once
// Drives the main window's context menu and the dialogs its commands open, through
// their widgets: a right click on the window opens the menu, a click picks the entry,
// and each modal dialog that then opens is handed to the test, which types and clicks.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app/quillon_dlg.h"

// A right click where no control is.
inline void RightClickFreeSpot(CQuillonDlg& dlg) {
  for (int y = dlg.height() - 2; y > 0; y -= 3)
    for (int x = 2; x < dlg.width(); x += 7)
      if (dlg.childAt(x, y) == nullptr) {
        QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, QPoint(x, y));
        return;
      }
  QFAIL("no free spot on the main window");
}

// Picks the entry `command` (a command number) and returns once it has run; every
// modal dialog it opens goes to `onDialog` once. False when the menu or the entry did
// not show.
inline bool PickFromMenu(CQuillonDlg& dlg, int command, const std::function<void(QWidget*)>& onDialog = {}) {
  bool picked = false;
  QPointer<QWidget> handled;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!picked) {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions())
          if (a->objectName() == QString::number(command)) {
            picked = true;
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
            return;
          }
        QTest::keyClick(menu, Qt::Key_Escape);
      }
      return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != handled && onDialog) {
      handled = modal;
      onDialog(modal);
    }
  });
  poll.start();
  RightClickFreeSpot(dlg);
  poll.stop();
  return picked;
}

// The OK or Cancel button of a dialog's button box, clicked.
inline void ClickButton(QWidget* dialog, QDialogButtonBox::StandardButton which) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  QVERIFY(box);
  QTest::mouseClick(box->button(which), Qt::LeftButton);
}

// Replaces a line edit's or a text editor's text as a user would: select all, type.
inline void TypeInto(QWidget* field, const QString& text) {
  field->setFocus();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Delete);
  // Typed line by line: Return in a text editor starts the next one.
  const QStringList lines = text.split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0) QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, lines[i]);
  }
}
