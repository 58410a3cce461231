/*
 * Shows a device's stream in a fixed window, with a status text and a login panel laid over the
 * picture. The controls are made in the constructor, but the first show fills them, looks up a
 * kept login and starts the first stream, so the streams and the device key must be set before
 * that. From then on one timer drives the player's watchdog and a faster one renews the status.
 * UpdateStatus turns the player's health into one text and decides whether the login panel is
 * open; a login entered there goes to the store and the player, which then restarts. Closing stops
 * the timers and then the stream.
 */
#include "liveview/ui/camera_preview_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QFontMetrics>
#include <QPalette>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QTimerEvent>
#include <cstdio>

#include "core/text_ids.h"
#include "liveview/login_store.h"
#include "qr/qr_image.h"
#include "platform/resources.h"

namespace {

using namespace preview_window;

constexpr int kIconId = 128, kSpeakerBitmapId = 346, kArrowStripId = 348;
constexpr int kWidthUnits = 531, kHeightUnits = 317, kFontPoints = 9;
// Side in pixels of one square picture in the arrow strip.
constexpr int kCell = 40;

using dialog_template::ControlSpec;
using dialog_template::Kind;
// The picture area is the window's own.
constexpr ControlSpec kControls[] = {
    {kChannelLabel, Kind::Label, L"视频通道", {10, 19, 38, 8}},
    {kChannelList, Kind::DropDownList, L"", {51, 17, 103, 30}},
    {kStreamLabel, Kind::Label, L"视频类型", {161, 19, 41, 8}},
    {kStreamList, Kind::DropDownList, L"", {203, 17, 103, 30}},
    {kPicture, Kind::Custom, L"", {0, 49, 531, 267}},
    {kSound, Kind::BitmapButton, L"", {339, 10, 28, 26}},
    {kLeft, Kind::BitmapButton, L"", {393, 17, 13, 13}},
    {kRight, Kind::BitmapButton, L"", {429, 17, 13, 13}},
    {kUp, Kind::BitmapButton, L"", {411, 3, 13, 13}},
    {kDown, Kind::BitmapButton, L"", {411, 33, 13, 13}},
    {kCentre, Kind::BitmapButton, L"", {411, 18, 13, 13}},
};
// Labels at the top of their rectangles; a drop-down list's template height includes
// its open list; tab order as the controls were made.
constexpr dialog_template::Template kTemplate = {
    kDialogId,
    L"视频预览",
    kWidthUnits,
    kHeightUnits,
    kFontPoints,
    dialog_template::Frame::Dialog,
    dialog_template::Sizing::Fixed,
    {dialog_template::LabelAlign::Top, dialog_template::LabelText::Auto, dialog_template::ButtonDefault::Auto,
     dialog_template::DropDownHeight::Open, dialog_template::TabOrder::Creation},
    kControls,
};

// Button, strip cell of its picture, and the word index it sends: each arrow sends
// the opposite direction, as the devices expect.
struct DirectionSpec {
  int id;
  int cell;
  unsigned word;
};
// The position here also picks the button's slot in canvases_, which holds five, so a sixth entry
// needs a larger array there.
constexpr DirectionSpec kDirections[] = {{kLeft, 8, 1}, {kRight, 12, 0}, {kUp, 0, 3}, {kDown, 4, 2}, {kCentre, 32, 8}};

VlcApi* g_vlcForTests = nullptr;

// The window's icons, made once for the process: Qt keeps every icon's drawn form in
// its pixmap cache under the pixmap it was made from, and a new pixmap for each window
// left seven more behind each time the preview was opened, up to the cache's 10 MB.
const QIcon& SharedIcon(int key, const std::function<QPixmap()>& make) {
  // The key must stand for the same picture in every window, because make runs only the first
  // time. Arrows use their strip cell (0 to 32) and the other icons their negated resource number,
  // so the two groups cannot meet. References into a std::map stay valid as it grows.
  static std::map<int, QIcon> icons;
  auto at = icons.find(key);
  if (at == icons.end()) at = icons.emplace(key, QIcon(make())).first;
  return at->second;
}

QPixmap ResourcePixmap(const char* type, int id) {
  const std::vector<std::uint8_t> bytes = LoadResource(type, id);
  QPixmap p;
  // Bytes that are no readable image leave the pixmap null; the arrow code checks for that.
  p.loadFromData(bytes.data(), static_cast<uint>(bytes.size()));
  return p;
}

// libvlc draws into this native window; the toolkit paints nothing over it.
class PictureArea : public QWidget {
 public:
  explicit PictureArea(QWidget* parent) : QWidget(parent) {
    // Gives the area a window handle of its own for libvlc, while the next attribute keeps its
    // parents from becoming native as well.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    // These attributes, the null paint engine and the empty paintEvent together keep Qt from
    // erasing or painting over the video between its frames.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_PaintOnScreen);
  }
  QPaintEngine* paintEngine() const override { return nullptr; }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

VlcApi& CCameraPreviewDlg::Vlc() { return g_vlcForTests ? *g_vlcForTests : LibVlc(); }
void CCameraPreviewDlg::SetVlcForTests(VlcApi* vlc) { g_vlcForTests = vlc; }

CCameraPreviewDlg::CCameraPreviewDlg(const LanguageTable& texts, VlcApi& vlc, QWidget* parent)
    : CTemplateWindow(
          kTemplate, [](const ControlSpec&, QWidget* parent) { return new PictureArea(parent); }, parent),
      texts_(texts) {
  setWindowIcon(SharedIcon(-kIconId, [] { return ResourcePixmap("ICON", kIconId); }));
  CreateControls();
  // The window handle is 0 until InitDialog sets the real one, before the first start.
  player_ = std::make_unique<StreamPlayer>(vlc, 0);
}

// The window can be destroyed without done() having run. Stopping here ends playback while the
// picture area still exists, as child widgets go later, in the base class; a second stop does
// nothing.
CCameraPreviewDlg::~CCameraPreviewDlg() { player_->StopStream(); }

// White on dark grey over the picture area, in a native window of its own so that it
// stacks above the one libvlc draws in.
static void OverThePicture(QWidget* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  w->setAttribute(Qt::WA_NativeWindow);
  w->setAttribute(Qt::WA_DontCreateNativeAncestors);
  // A plain child widget does not fill its background by itself, so the dark colour set below
  // would not show without this.
  w->setAutoFillBackground(true);
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, QColor(32, 32, 32));
  palette.setColor(QPalette::WindowText, Qt::white);
  w->setPalette(palette);
}

void CCameraPreviewDlg::CreateControls() {
  const QWidget* picture = Control(kPicture);
  status_ = new QLabel(this);
  OverThePicture(status_, "status");
  status_->setAlignment(Qt::AlignCenter);
  QFont statusFont = font();
  statusFont.setPointSize(kFontPoints + 3);
  status_->setFont(statusFont);
  // Two text lines high and centred on the picture: a 40-pixel band over a 400-pixel picture
  // starts 180 pixels below its top.
  const int band = QFontMetrics(statusFont).height() * 2;
  status_->setGeometry(picture->x(), picture->y() + (picture->height() - band) / 2, picture->width(), band);
  status_->hide();
  // QRect's bottom() is the last row inside the band, so one more is the first free row for the
  // panel.
  CreateLoginPanel(picture, status_->geometry().bottom() + 1);

  auto* streamList = static_cast<QComboBox*>(Control(kStreamList));
  // Filling the list in InitDialog changes its index too. The flag keeps that from restarting a
  // player that has no window handle yet.
  connect(streamList, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
    if (initialised_) OnStreamTypeChange();
  });
  for (const DirectionSpec& d : kDirections) {
    connect(static_cast<QPushButton*>(Control(d.id)), &QPushButton::clicked, this,
            [this, id = d.id] { OnDirection(id); });
  }
  connect(static_cast<QPushButton*>(Control(kSound)), &QPushButton::clicked, this, &CCameraPreviewDlg::OnSound);
}

// Builds the panel without texts. InitDialog fills them in later, finding the two labels by their
// object names, and then sets the height anew.
void CCameraPreviewDlg::CreateLoginPanel(const QWidget* picture, int below) {
  login_ = new QWidget(this);
  OverThePicture(login_, "login");
  auto* grid = new QGridLayout(login_);
  auto* userLabel = new QLabel(login_);
  auto* passwordLabel = new QLabel(login_);
  userLabel->setObjectName(QStringLiteral("userLabel"));
  passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
  user_ = new QLineEdit(login_);
  password_ = new QLineEdit(login_);
  password_->setEchoMode(QLineEdit::Password);
  user_->setMaxLength(255);
  password_->setMaxLength(255);
  remember_ = new QCheckBox(login_);
  logIn_ = new QPushButton(login_);
  logIn_->setDefault(true);
  userLabel->setBuddy(user_);
  passwordLabel->setBuddy(password_);
  grid->addWidget(userLabel, 0, 0);
  grid->addWidget(user_, 0, 1);
  grid->addWidget(passwordLabel, 1, 0);
  grid->addWidget(password_, 1, 1);
  grid->addWidget(remember_, 2, 0, 1, 2);
  grid->addWidget(logIn_, 3, 1, Qt::AlignRight);
  // Half the picture's width, centred: over an 800-pixel picture the panel is 400 wide and starts
  // 200 in.
  const int width = picture->width() / 2;
  login_->setGeometry(picture->x() + (picture->width() - width) / 2, below, width, login_->sizeHint().height());
  login_->hide();
  connect(logIn_, &QPushButton::clicked, this, &CCameraPreviewDlg::OnLogIn);
  connect(password_, &QLineEdit::returnPressed, this, &CCameraPreviewDlg::OnLogIn);
}

std::string CCameraPreviewDlg::DeviceKey() const {
  if (!device_.empty() || streams_.empty()) return device_;
  // The address of "rtsp://<ip>/main.264".
  const std::string url = streams_[0].url;
  const auto from = url.find("://") + 3, to = url.find('/', from);
  return url.substr(from, to - from);
}

// The operator's login, tried at once on the stream shown; kept for the device for the
// run, and in the secret store when asked.
void CCameraPreviewDlg::OnLogIn() {
  const StreamLogin login{user_->text().toStdString(), password_->text().toStdString()};
  LoginStore::Process().Keep(DeviceKey(), login, remember_->isChecked());
  // Must come before Restart, because the login is handed over when the new media is made.
  player_->SetLogin(login);
  password_->clear();
  login_->hide();
  lastPictureMs_ = -1;
  // A login fault left here would make the UpdateStatus below open the panel again at once, before
  // the camera has answered.
  lastFault_ = StreamFault::None;
  player_->Restart(streams_, static_cast<QComboBox*>(Control(kStreamList))->currentIndex());
  UpdateStatus();
}

void CCameraPreviewDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialised_) InitDialog();
}

// Runs once, on the first show. The order matters: texts and lists first, then the window handle
// and the login, and the stream last, as it uses both.
void CCameraPreviewDlg::InitDialog() {
  auto* sound = static_cast<QPushButton*>(Control(kSound));
  const QPixmap speaker = ResourcePixmap("BITMAP", kSpeakerBitmapId);
  sound->setIcon(SharedIcon(-kSpeakerBitmapId, [&] { return speaker; }));
  sound->setIconSize(speaker.size());

  // The conversion to RGB32 drops any transparency, so the copied pixels are opaque.
  const QImage strip = ResourcePixmap("BITMAP", kArrowStripId).toImage().convertToFormat(QImage::Format_RGB32);
  for (std::size_t i = 0; i < std::size(kDirections); ++i) {
    CUnityBmp& canvas = canvases_[i];
    canvas.width = kCell;
    canvas.height = kCell;
    // A button without a canvas or a strip stays without a picture but still sends its command.
    if (!CreateUniteBmp(&canvas) || strip.isNull()) continue;
    // Cell 12, for example, starts at pixel column 480. The loops below also stop at the strip's
    // edge, so a short strip is never read past its end.
    const int left = kDirections[i].cell * kCell;
    for (int y = 0; y < kCell && y < strip.height(); ++y)
      for (int x = 0; x < kCell && left + x < strip.width(); ++x) canvas.SetPixel(x, y, strip.pixel(left + x, y));
    auto* button = static_cast<QPushButton*>(Control(kDirections[i].id));
    // Only the first window of the process turns the canvas into an icon; later ones get the
    // shared icon.
    button->setIcon(SharedIcon(kDirections[i].cell, [&] { return QPixmap::fromImage(qr::ToQImage(canvas)); }));
    button->setIconSize(button->size() - QSize(4, 4));
  }

  ApplyControlTexts(texts_, text_ids::kPreviewControls);
  login_->findChild<QLabel*>(QStringLiteral("userLabel"))
      ->setText(QString::fromStdWString(texts_.String(text_ids::kPreviewUser)));
  login_->findChild<QLabel*>(QStringLiteral("passwordLabel"))
      ->setText(QString::fromStdWString(texts_.String(text_ids::kPreviewPassword)));
  remember_->setText(QString::fromStdWString(texts_.String(text_ids::kPreviewRemember)));
  remember_->setEnabled(LoginStore::SecretStoreRuns());
  logIn_->setText(QString::fromStdWString(texts_.String(text_ids::kPreviewLogIn)));
  // The texts are known only now, and they can change the height the panel needs.
  login_->setGeometry(login_->x(), login_->y(), login_->width(), login_->sizeHint().height());
  setWindowTitle(QString::fromStdWString(texts_.CtrlText(text_ids::kPreviewCaption)));

  auto* channels = static_cast<QComboBox*>(Control(kChannelList));
  const QString channelText = QString::fromStdWString(texts_.String(text_ids::kChannel));
  for (int i = 1; i <= channelCount_; ++i) channels->insertItem(i - 1, channelText + QString::asprintf("%02d", i));
  auto* types = static_cast<QComboBox*>(Control(kStreamList));
  // The row number is used as the index into streams_, so these texts must keep the order of the
  // streams: main, then sub.
  for (int id : text_ids::kStreamTypes) types->addItem(QString::fromStdWString(texts_.String(id)));
  channels->setCurrentIndex(0);
  types->setCurrentIndex(0);
  // Set after the lists have their first selection, so only later changes count as the operator's
  // choice.
  initialised_ = true;

  player_->SetWindow(static_cast<unsigned long>(Control(kPicture)->winId()));
  // Looked up before the start, so the first connection already uses the kept login. Only the user
  // name is shown in the panel; the password field stays empty.
  if (const auto known = LoginStore::Process().Find(DeviceKey())) {
    player_->SetLogin(*known);
    user_->setText(QString::fromStdString(known->user));
  }
  if (!streams_.empty()) {
    player_->StartStream(streams_[0]);
    // Without streams neither timer runs and both numbers stay 0, which done() reads as no timer.
    timer_ = startTimer(kTimerMs);
    statusTimer_ = startTimer(kStatusMs);
    // Must run before UpdateStatus, which measures picture ages on this clock.
    clock_.start();
    UpdateStatus();
  }
}

// The picture area says why it shows no live picture: connecting, the camera's
// refusal or silence, or how long the picture has stood still; nothing while new
// pictures come. A new player starts counting its pictures from zero.
void CCameraPreviewDlg::UpdateStatus() {
  const PlaybackHealth health = player_->Health();
  // Without this, a new player's 5 pictures would not count as new against the 300 its predecessor
  // had shown.
  if (player_->Starts() != seenStarts_) {
    seenStarts_ = player_->Starts();
    seenShown_ = 0;
  }
  const qint64 now = clock_.elapsed();
  if (health.NewPictures() > seenShown_) {
    seenShown_ = health.NewPictures();
    lastPictureMs_ = now;
    lastFault_ = StreamFault::None;
  }
  // Kept until a new picture, a login or a change of stream clears it, so the reason stays on view
  // while the player tries again.
  if (health.fault != StreamFault::None) lastFault_ = health.fault;

  // A stream the guard cut as unusable is that, whatever it showed before the cut: noise
  // may decode into a picture or two.
  const bool unusable = lastFault_ == StreamFault::Oversized || lastFault_ == StreamFault::Unreadable;
  // 0 means no text. The first match below wins: an unusable stream, then a picture less than 1500
  // ms old, then the age of an older picture. The other faults are named only when no picture has
  // come since the last reset.
  int text = 0;
  if (unusable) text = text_ids::kPreviewUnusable;
  else if (lastPictureMs_ >= 0 && now - lastPictureMs_ < kStaleMs) text = 0;
  else if (lastPictureMs_ >= 0) text = text_ids::kPreviewNoPicture;
  else if (lastFault_ == StreamFault::Refused) text = text_ids::kPreviewRefused;
  else if (lastFault_ == StreamFault::NoAnswer) text = text_ids::kPreviewNoAnswer;
  else if (lastFault_ == StreamFault::LoginNeeded) text = text_ids::kPreviewLoginNeeded;
  else if (lastFault_ == StreamFault::LoginRefused) text = text_ids::kPreviewLoginRefused;
  else if (lastFault_ == StreamFault::Redirected) text = text_ids::kPreviewRedirected;
  else if (lastFault_ == StreamFault::UdpOnly) text = text_ids::kPreviewUdpOnly;
  else text = text_ids::kPreviewConnecting;

  const bool asksLogin = text == text_ids::kPreviewLoginNeeded || text == text_ids::kPreviewLoginRefused;
  // Only the step from hidden to shown moves the focus. This method runs several times a second
  // and would otherwise pull the cursor away while the operator types.
  if (asksLogin && login_->isHidden()) {
    login_->show();
    login_->raise();
    (user_->text().isEmpty() ? user_ : password_)->setFocus();
  } else if (!asksLogin) {
    login_->hide();
  }
  if (text == 0) {
    status_->hide();
    return;
  }
  QString shown = QString::fromStdWString(texts_.String(text));
  // Whole seconds, rounded down: a picture 3700 ms old reads as 3.
  if (text == text_ids::kPreviewNoPicture)
    shown.replace(QStringLiteral("%d"), QString::number((now - lastPictureMs_) / 1000));
  status_->setText(shown);
  status_->show();
  // Raised on each update to stay above the native window the video is drawn in.
  status_->raise();
}

void CCameraPreviewDlg::OnStreamTypeChange() {
  lastPictureMs_ = -1;  // the other stream is connecting, not standing still
  lastFault_ = StreamFault::None;
  player_->Restart(streams_, static_cast<QComboBox*>(Control(kStreamList))->currentIndex());
}

void CCameraPreviewDlg::timerEvent(QTimerEvent* event) {
  // The watchdog goes first, so the status that follows already reflects a restart made in this
  // tick.
  if (event->timerId() == timer_)
    player_->Watchdog(streams_, static_cast<QComboBox*>(Control(kStreamList))->currentIndex());
  if (event->timerId() == statusTimer_ || event->timerId() == timer_) UpdateStatus();
  QDialog::timerEvent(event);
}

// One click sends one command: kUp sends word 3 and kDown word 2. An id that is not in the table
// sends nothing.
void CCameraPreviewDlg::OnDirection(int id) {
  for (const DirectionSpec& d : kDirections)
    if (d.id == id && send_) send_({PreviewCommand::Kind::Ptz, d.word});
}

void CCameraPreviewDlg::OnSound() {
  if (send_) send_({PreviewCommand::Kind::Sound, 0});
}

void CCameraPreviewDlg::done(int result) {
  // The timers go before the stream: a watchdog tick that finds no player starts one, and would
  // bring the stopped stream back. The stream in turn ends before the base class hides the window
  // it draws in.
  if (timer_) killTimer(timer_);
  if (statusTimer_) killTimer(statusTimer_);
  timer_ = 0;
  statusTimer_ = 0;
  player_->StopStream();
  QDialog::done(result);
}
