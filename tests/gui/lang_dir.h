#pragma once
// The shipped language files, used from a fresh temporary directory: tests never
// depend on where they are started from and never write into the source tree.
// Needs SORBECK_SOURCE_DIR from the test's target.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/language_table.h"

// Switches to a fresh directory holding the shipped language files.
struct LangDir {
  LangDir() {
    namespace fs = std::filesystem;
    old = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "sorbeck-lang-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    for (const char* f : {"cn.ini", "en.ini"}) fs::copy_file(fs::path(SORBECK_SOURCE_DIR) / "lang" / f, dir / f);
    fs::current_path(dir);
  }
  ~LangDir() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path old, dir;
};

// Loads the Chinese texts from a copy of the shipped file in dir. A failed check
// fails the running test; callers stop when QTest::currentTestFailed().
inline void LoadShippedChinese(const QTemporaryDir& dir, LanguageTable& texts) {
  QVERIFY(dir.isValid());
  QVERIFY(QFile::copy(QStringLiteral(SORBECK_SOURCE_DIR "/lang/cn.ini"), dir.filePath("cn.ini")));
  const QString old = QDir::currentPath();
  QDir::setCurrent(dir.path());
  texts.Load(L"0804");
  QDir::setCurrent(old);
  QVERIFY(!texts.Path().empty());
}
