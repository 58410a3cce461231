// Document builders of the command catalogue. Every value is a JSON string.
#include <cjson/cJSON.h>

#include <QString>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

#include "command/command_client.h"
#include "command/owners.h"

namespace {

struct Resolution {
  int code;
  int width;
  int height;
};

constexpr Resolution kResolutions[] = {
    {0, 352, 288},    {1, 704, 576},    {2, 0, 0},        {3, 1280, 960},  {4, 1280, 1024},  {5, 1600, 1200},
    {6, 1280, 720},   {7, 1920, 1080},  {8, 640, 480},    {9, 2048, 1536}, {10, 640, 360},   {11, 320, 240},
    {12, 2592, 1520}, {13, 2592, 1944}, {14, 480, 256},   {15, 320, 176},  {20, 960, 576},   {21, 1024, 1536},
    {22, 176, 144},   {23, 2304, 1728}, {24, 2592, 1920}, {30, 960, 1080}, {31, 2592, 1920}, {32, 1280, 1944},
};

void AddInt(cJSON* obj, const char* key, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  cJSON_AddStringToObject(obj, key, text);
}

// "%f" with a '.' whatever the process locale: the devices read C-locale numbers.
void AddReal(cJSON* obj, const char* key, double value) {
  const QString text = QString::asprintf("%f", value);
  cJSON_AddStringToObject(obj, key, text.toUtf8().constData());
}

std::string OsdText(const char16_t (&text)[22]) {
  std::size_t n = 0;
  while (n < 22 && text[n]) ++n;
  return QString::fromUtf16(text, static_cast<qsizetype>(n)).toUtf8().toStdString();
}

// Seconds since the epoch of 00:00 UTC on a date (proleptic Gregorian).
std::time_t UtcMidnight(int year, unsigned month, unsigned day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::time_t>((static_cast<long long>(era) * 146097 + doe - 719468) * 86400);
}

// The zone's standard bias in seconds east of UTC: the smaller of its offsets in
// January and July, whichever hemisphere has its summer then. The C library's
// `timezone` is not it where winter time is written as negative daylight saving
// (Europe/Dublin).
long StandardOffsetEast(int year) {
  long smallest = 0;
  bool first = true;
  for (unsigned month : {1u, 7u}) {
    const std::time_t t = UtcMidnight(year, month, 1);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) continue;
    if (first || tm.tm_gmtoff < smallest) smallest = tm.tm_gmtoff;
    first = false;
  }
  return smallest;
}

}  // namespace

cJSON* MakeTimeDoc() {
  // The zone is read once; after that only localtime_r, which holds the C library's
  // lock, touches its state, so parallel runs cannot race.
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Whole hours, truncated toward zero.
  const long tzOffset = StandardOffsetEast(local.tm_year + 1900) / 3600 * 3600;

  JsonPtr doc(cJSON_CreateObject());
  AddInt(doc.get(), "year", local.tm_year + 1900);
  AddInt(doc.get(), "month", local.tm_mon + 1);
  AddInt(doc.get(), "day", local.tm_mday);
  AddInt(doc.get(), "hour", local.tm_hour);
  AddInt(doc.get(), "minute", local.tm_min);
  AddInt(doc.get(), "second", local.tm_sec);
  AddInt(doc.get(), "tz_offset", tzOffset);
  return doc.release();
}

cJSON* MakeVideoDoc(StreamSelector which, const StreamEncodeParams& p) {
  const bool main = which == StreamSelector::Main;
  const int resolution = main ? p.mainResolution : p.subResolution;
  const int frameRate = main ? p.mainFrameRate : p.subFrameRate;
  const int bitrateType = main ? p.mainBitrateType : p.subBitrateType;
  const int bitrate = main ? p.mainBitrate : p.subBitrate;
  const int quality = main ? p.mainQuality : p.subQuality;
  const int codec = main ? p.mainCodec : p.subCodec;

  int width = 0;
  int height = 0;
  for (const Resolution& r : kResolutions) {
    if (r.code == resolution) {
      width = r.width;
      height = r.height;
      break;
    }
  }

  JsonPtr doc(cJSON_CreateObject());
  AddInt(doc.get(), "channel", p.channel);
  cJSON_AddStringToObject(doc.get(), "type", main ? "main" : "sub");
  cJSON* video = cJSON_AddObjectToObject(doc.get(), "video");
  // H265 chosen is sent as such: a device told "H.264" would silently run another codec.
  cJSON_AddStringToObject(video, "codec", codec == 1 ? "H.265" : "H.264");
  AddInt(video, "ResolutionWidth", width);
  AddInt(video, "ResolutionHeight", height);
  AddReal(video, "FrameRate", frameRate);
  if (bitrateType == 0) cJSON_AddStringToObject(video, "BitrateType", "CBR");
  if (bitrateType == 1) cJSON_AddStringToObject(video, "BitrateType", "VBR");
  AddInt(video, "Bitrate", bitrate);
  AddInt(video, "quality", quality);
  return doc.release();
}

cJSON* MakeOsdDoc(const OsdParams& p) {
  JsonPtr doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "osdCount", "7");
  cJSON* osds = cJSON_AddArrayToObject(doc.get(), "osds");
  for (int i = 0; i < 6; ++i) {
    const OsdTextEntry& e = p.text[i];
    JsonPtr item(cJSON_CreateObject());
    AddReal(item.get(), "x", e.x);
    AddReal(item.get(), "y", e.y);
    cJSON_AddStringToObject(item.get(), "content", e.enabled == 1 ? OsdText(e.text).c_str() : "");
    char token[16];
    if (i == 0) {
      std::snprintf(token, sizeof token, "TextOSD");
    } else {
      std::snprintf(token, sizeof token, "TextOSD%d", i + 1);
    }
    cJSON_AddStringToObject(item.get(), "token", token);
    AddToArray(osds, std::move(item));
  }
  JsonPtr time(cJSON_CreateObject());
  AddReal(time.get(), "x", p.time.x);
  AddReal(time.get(), "y", p.time.y);
  cJSON_AddStringToObject(time.get(), "content", p.time.enabled == 1 ? "20180329" : "");
  cJSON_AddStringToObject(time.get(), "token", "TimeOSD");
  AddToArray(osds, std::move(time));
  return doc.release();
}

cJSON* MakePtzDoc(unsigned index) {
  JsonPtr doc(cJSON_CreateObject());
  if (index < std::size(kPtzWords)) cJSON_AddStringToObject(doc.get(), "cmd", kPtzWords[index]);
  return doc.release();
}
