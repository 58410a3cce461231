#pragma once
// The live preview window (template 367): one device's stream played by libvlc in the
// picture area, main/sub stream switch, single pan/tilt steps and the sound clip.
#include <QElapsedTimer>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/language_table.h"
#include "core/ui/template_window.h"
#include "liveview/stream_player.h"
#include "qr/unity_bmp.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace preview_window {
inline constexpr int kDialogId = 367;
inline constexpr int kChannelLabel = 1305, kChannelList = 1021;
inline constexpr int kStreamLabel = 1306, kStreamList = 1023;
inline constexpr int kPicture = 1019, kSound = 1401;
inline constexpr int kLeft = 1403, kRight = 1404, kUp = 1405, kDown = 1406, kCentre = 1407;
inline constexpr int kTimerMs = 1000;
inline constexpr int kStatusMs = 250;  // how often the picture area's status is renewed
inline constexpr int kStaleMs = 1500;  // a picture this old is no longer live
}  // namespace preview_window

// What the pan/tilt buttons and the loudspeaker ask of the device.
struct PreviewCommand {
  enum class Kind { Ptz, Sound } kind = Kind::Ptz;
  unsigned ptzIndex = 0;  // Ptz: the word's index in kPtzWords
};

class CCameraPreviewDlg : public CTemplateWindow {
  Q_OBJECT

 public:
  CCameraPreviewDlg(const LanguageTable& texts, VlcApi& vlc, QWidget* parent = nullptr);
  ~CCameraPreviewDlg() override;

  // The libvlc previews use; tests put a recorder in its place (null: the real one).
  static VlcApi& Vlc();
  static void SetVlcForTests(VlcApi* vlc);

  char* Endpoint() { return endpoint_; }  // 256 bytes
  // Who sends the buttons' commands, off the window's thread: a silent camera must not
  // freeze the preview (the main window runs them on its change queue, on record).
  // Without one the buttons send nothing.
  void SetCommandSender(std::function<void(const PreviewCommand&)> send) { send_ = std::move(send); }
  std::vector<PreviewStream>& Streams() { return streams_; }
  StreamPlayer& Player() { return *player_; }
  // The short status over the picture area (hidden while pictures flow).
  QLabel* Status() const { return status_; }
  // The device the window shows (its MAC key): the login the operator enters is kept
  // under it. Set before the window is shown; without one, the stream's address.
  void SetDevice(std::string key) { device_ = std::move(key); }
  // Under the status while the camera asks for a login: user name, password, whether
  // to keep them in the desktop's secret store, and the button that tries them.
  QWidget* LoginPanel() const { return login_; }
  QLineEdit* UserField() const { return user_; }
  QLineEdit* PasswordField() const { return password_; }
  QCheckBox* RememberBox() const { return remember_; }
  QPushButton* LogInButton() const { return logIn_; }
  int ChannelCount() const { return channelCount_; }

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void CreateControls();
  void InitDialog();
  void OnStreamTypeChange();
  void OnDirection(int id);
  void OnSound();
  void UpdateStatus();
  void CreateLoginPanel(const QWidget* picture, int below);
  void OnLogIn();
  std::string DeviceKey() const;

  const LanguageTable& texts_;
  CUnityBmp canvases_[5];
  char endpoint_[256] = {};
  std::function<void(const PreviewCommand&)> send_;
  std::vector<PreviewStream> streams_;
  int channelCount_ = 1;
  std::unique_ptr<StreamPlayer> player_;
  int timer_ = 0;
  int statusTimer_ = 0;
  bool initialised_ = false;
  QLabel* status_ = nullptr;
  QWidget* login_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QPushButton* logIn_ = nullptr;
  std::string device_;
  int seenStarts_ = 0;
  long seenShown_ = 0;         // the player's new pictures at the last status
  qint64 lastPictureMs_ = -1;  // window clock (ms) of the last new picture, -1 before any
  StreamFault lastFault_ = StreamFault::None;
  QElapsedTimer clock_;
};
