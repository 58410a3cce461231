#pragma once
// The UID QR code window, template 370: one button that shows the UID's QR code on a
// white canvas and saves the code as a BMP file when clicked. Modal, no caption; built
// afresh for each opening.
#include <QAbstractButton>
#include <QPixmap>
#include <string>

#include "core/ui/template_window.h"
#include "qr/qr_symbol.h"

class LanguageTable;
class Prompt;

// Button 1500: the canvas fills the button's client area.
class CQrCanvasButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit CQrCanvasButton(QWidget* parent = nullptr) : QAbstractButton(parent) {}
  void SetCanvas(const QPixmap& canvas);
  const QPixmap& Canvas() const { return canvas_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap canvas_;
};

class CQrcodeDlg : public CTemplateWindow {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 370;
  static constexpr int kButton = 1500;
  // Bytes of the UID text field; the text keeps at most qr::kMaxUidBytes.
  static constexpr std::size_t kUidFieldSize = 260;
  static_assert(qr::kMaxUidBytes < kUidFieldSize);

  CQrcodeDlg(const LanguageTable& texts, Prompt& prompt, QWidget* parent = nullptr);

  // Sets the text to encode before the window runs: UTF-8 of at most qr::kMaxUidBytes.
  // A longer text is refused, not cut (false; the window then shows no code).
  bool SetUidText(const std::string& utf8);
  std::string UidText() const { return uidText_; }

  // Dialog initialisation, once, when the window is first shown: encodes the text and
  // gives the button its picture. After an encoding failure the button stays empty.
  void OnInitDialog();
  // The click of button 1500: the symbol (not the canvas) to a BMP file of the user's choice.
  void OnSaveBmp();

  const qr::CUnityBmp& SymbolImage() const { return symbolImage_; }
  const qr::CUnityBmp& ButtonCanvas() const { return buttonCanvas_; }
  CQrCanvasButton* Button() const { return button_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const LanguageTable& texts_;
  Prompt& prompt_;
  char uidText_[kUidFieldSize] = {};
  qr::CUnityBmp symbolImage_;
  qr::CUnityBmp buttonCanvas_;
  CQrCanvasButton* button_ = nullptr;
  bool initialised_ = false;
};
