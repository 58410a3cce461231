#include "qr/ui/qrcode_dlg.h"

#include <QPainter>
#include <QShowEvent>
#include <QStyleOptionFocusRect>
#include <QWindow>
#include <cstring>

#include "core/ui/dialog_font.h"
#include "core/dialog_units.h"
#include "core/language_table.h"
#include "core/text_ids.h"
#include "qr/qr_image.h"
#include "platform/codepage.h"
#include "platform/prompt.h"

namespace {

constexpr int kWidthUnits = 205;
constexpr int kHeightUnits = 162;
constexpr int kFontPoints = 8;
constexpr DlgRect kButtonRect{7, 7, 191, 148};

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
    p.drawPixmap(0, 0, canvas_);
  }
  p.setPen(palette().color(QPalette::Mid));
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
    : QDialog(parent), texts_(texts), prompt_(prompt) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setObjectName(QString::number(kTemplateId));
  setWindowTitle(QString());
  QFont f = font();
  f.setPointSize(kFontPoints);
  setFont(f);
  const DialogBaseUnits units = BaseUnitsOf(font());
  setFixedSize(DlgToPixelsX(kWidthUnits, units), DlgToPixelsY(kHeightUnits, units));

  button_ = new CQrCanvasButton(this);
  button_->setObjectName(QString::number(kButton));
  const DlgRect r = MapDialogRect(kButtonRect, units);
  button_->setGeometry(r.x, r.y, r.w, r.h);
  button_->setFocusPolicy(Qt::StrongFocus);
  connect(button_, &QAbstractButton::clicked, this, &CQrcodeDlg::OnSaveBmp);
}

bool CQrcodeDlg::SetUidText(const std::string& utf8) {
  const bool fits = utf8.size() <= qr::kMaxUidBytes;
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
  const qr::WriteResult written = qr::WriteBmpFile(ToUtf8(path), symbolImage_);
  if (written.ok) return;
  std::wstring text = texts_.String(text_ids::kQrNotSaved);
  const std::size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, path);
  text += L"\n" + QString::fromLocal8Bit(std::strerror(written.error)).toStdWString();
  prompt_.Warn(text);
}
