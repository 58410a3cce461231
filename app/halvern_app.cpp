#include "app/halvern_app.h"

#include <QApplication>

#include "app/language_table.h"
#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "devicelist/device_source.h"
#include "platform/qt_prompt.h"

int CHalvernApp::Run(int argc, char** argv) {
  LanguageTable texts;
  texts.Load();

  QApplication app(argc, argv);
  const QString name = QString::fromWCharArray(main_window::kCaption);
  QApplication::setApplicationName(name);
  QtPrompt prompt(name);
  {
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource());
    dlg.exec();
  }
  return 0;
}
