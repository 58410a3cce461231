/*
 * Shows a UID as a QR code on a button and saves it as a BMP file when the button is clicked.
 * SetUidText has to come before the first show, because showEvent then runs OnInitDialog, which
 * renders uidText_ a single time. That rendering leaves two pictures: buttonCanvas_, fitted to the
 * button, and symbolImage_, which goes to the file. If it fails, both stay empty, the button
 * paints a plain background and a click does nothing.
 */
#include "qr/ui/qrcode_dlg.h"

#include <QPainter>
#include <QShowEvent>
#include <QStyleOptionFocusRect>
#include <QWindow>
#include <cstring>

#include "core/language_table.h"
#include "core/text_ids.h"
#include "qr/qr_image.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/prompt.h"

namespace {

// The button with its margin of 7 fills the template: 7 + 191 + 7 = 205 and 7 + 148 + 7 = 162, so
// these sizes and the button's rectangle change together.
constexpr int kWidthUnits = 205;
constexpr int kHeightUnits = 162;
constexpr int kFontPoints = 8;
// The button is the window's own; no caption.
constexpr dialog_template::ControlSpec kControls[] = {
    {CQrcodeDlg::kButton, dialog_template::Kind::Custom, L"", {7, 7, 191, 148}},
};
constexpr dialog_template::Template kTemplate = {
    CQrcodeDlg::kTemplateId,
    L"",
    kWidthUnits,
    kHeightUnits,
    kFontPoints,
    dialog_template::Frame::Dialog,
    dialog_template::Sizing::Fixed,
    {dialog_template::LabelAlign::Top, dialog_template::LabelText::Auto, dialog_template::ButtonDefault::Auto,
     dialog_template::DropDownHeight::Closed, dialog_template::TabOrder::Creation},
    kControls,
};

}  // namespace

void CQrCanvasButton::SetCanvas(const QPixmap& canvas) {
  canvas_ = canvas;
  update();
}

void CQrCanvasButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (canvas_.isNull()) {
    p.fillRect(rect(), palette().button());
  } else {
    // Drawn unscaled from the corner, which fits because the canvas is rendered at the button's
    // own size.
    p.drawPixmap(0, 0, canvas_);
  }
  p.setPen(palette().color(QPalette::Mid));
  // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so it is shrunk by
  // one to keep the right and bottom edges inside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  if (isDown()) p.drawRect(rect().adjusted(1, 1, -2, -2));
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  }
}

CQrcodeDlg::CQrcodeDlg(const LanguageTable& texts, Prompt& prompt, QWidget* parent)
    : CTemplateWindow(
          kTemplate, [](const dialog_template::ControlSpec&, QWidget* parent) { return new CQrCanvasButton(parent); },
          parent),
      texts_(texts),
      prompt_(prompt) {
  // The cast relies on the factory above, which makes a CQrCanvasButton whatever control it is
  // asked for.
  button_ = static_cast<CQrCanvasButton*>(Control(kButton));
  button_->setFocusPolicy(Qt::StrongFocus);
  connect(button_, &QAbstractButton::clicked, this, &CQrcodeDlg::OnSaveBmp);
}

bool CQrcodeDlg::SetUidText(const std::string& utf8) {
  const bool fits = utf8.size() <= qr::kMaxUidBytes;
  // A text that is too long is stored as empty, not shortened, and so replaces any earlier UID.
  const std::size_t n = fits ? utf8.size() : 0;
  std::memcpy(uidText_, utf8.data(), n);
  uidText_[n] = '\0';
  return fits;
}

void CQrcodeDlg::showEvent(QShowEvent* event) {
  if (!initialised_) OnInitDialog();
  // The toolkit gives a window without a title the program's name ("Sorbeck") for its
  // caption; a blank one keeps the caption empty. Set before the window is mapped.
  if (QWindow* window = windowHandle()) window->setTitle(QStringLiteral(" "));
  QDialog::showEvent(event);
}

void CQrcodeDlg::OnInitDialog() {
  if (initialised_) return;
  // Set before rendering, so a failed rendering is not tried again at the next show.
  initialised_ = true;
  // The button has no frame of its own, so its client area is its whole size.
  qr::Rendering rendering;
  if (!qr::RenderUid(uidText_, button_->width(), button_->height(), &rendering)) return;
  symbolImage_ = std::move(rendering.image);
  buttonCanvas_ = std::move(rendering.canvas);
  button_->SetCanvas(QPixmap::fromImage(qr::ToQImage(buttonCanvas_)));
}

void CQrcodeDlg::OnSaveBmp() {
  if (!buttonCanvas_.HasPixels()) return;
  std::wstring path = L"*.*";
  if (!prompt_.SaveFile(L"BMP(*.bmp)|*.bmp", L"BMP", path)) return;
  // The full-size symbol is saved, not the canvas, which may show it smaller.
  const qr::WriteResult written = qr::WriteBmpFile(ToUtf8(path), symbolImage_);
  if (written.ok) return;
  std::wstring text = texts_.String(text_ids::kQrNotSaved);
  const std::size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, path);
  // kNotARegularFile is -1 and no errno, so strerror has no text for it and the language table
  // supplies one.
  text +=
      L"\n" + (written.error == kNotARegularFile ? texts_.String(text_ids::kNotARegularFile)
                                                 : QString::fromLocal8Bit(std::strerror(written.error)).toStdWString());
  prompt_.Warn(text);
}
