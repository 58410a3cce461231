#include "ctl/qr_command.h"

#include <unistd.h>

#include <cstring>
#include "ctl/report.h"
#include "platform/files.h"
#include "qr/qr_symbol.h"
#ifdef SORBECK_CTL_PNG
#include "qr/qr_image.h"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& why, int status = kExitFailed) {
  std::fprintf(stderr, "sorbeckctl qr: %s\n", why.c_str());
  return status;
}

}  // namespace

UidLookup FindDeviceUid(const TargetSpec& target, const std::vector<SeenUid>& seen) {
  UidLookup found;
  int matches = 0;
  for (const SeenUid& d : seen) {
    // A seen IP is brought to canonical form before comparing; one that cannot be parsed becomes
    // an empty string. MACs are compared as they stand.
    const bool hit = target.kind == TargetSpec::Kind::Mac
                         ? d.mac == target.canonical
                         : CanonicalIpv4(d.ip).value_or(std::string()) == target.canonical;
    if (!hit) continue;
    ++matches;
    found.uid = d.uid;
  }
  // `found.uid` holds the last match, so the count is tested before the UID is used. Two matches
  // are ambiguous even when one or both have no UID.
  if (matches == 0) return {UidLookup::Status::NotFound, {}};
  if (matches > 1) return {UidLookup::Status::Ambiguous, {}};
  if (found.uid.empty()) return {UidLookup::Status::NoUid, {}};
  found.status = UidLookup::Status::Found;
  return found;
}

int RunQr(const QrRequest& request, const std::function<std::vector<SeenUid>(const TargetSpec&)>& discover, FILE* out) {
  std::string text = request.subject;
  std::string label = text;
  const std::optional<TargetSpec> target = request.literal ? std::nullopt : ParseTarget(request.subject);
  if (target) {
    const UidLookup lookup = FindDeviceUid(*target, discover(*target));
    switch (lookup.status) {
      case UidLookup::Status::NotFound:
        return Fail("no device " + target->canonical + " answered (use --text to encode the text itself)");
      case UidLookup::Status::Ambiguous: return Fail("more than one device answered as " + target->canonical);
      case UidLookup::Status::NoUid: return Fail("device " + target->canonical + " has no P2P UID");
      case UidLookup::Status::Found: break;
    }
    text = lookup.uid;
    label = text + "  (" + target->canonical + ")";
  }
  if (text.empty()) return Fail("nothing to encode", target ? kExitFailed : kExitUsage);
  if (!qr::UidFits(text))
    return Fail("the text is " + std::to_string(text.size()) + " bytes long; a UID's QR code holds at most " +
                    std::to_string(qr::kMaxUidBytes) + " (the UID window refuses a longer one too)",
                target ? kExitFailed : kExitUsage);
  const std::optional<qr::Symbol> symbol = qr::EncodeUid(text);
  if (!symbol) return Fail("the text does not fit in a QR code");

  std::fputs(qr::TerminalText(*symbol, isatty(fileno(out)) != 0).c_str(), out);
  std::fprintf(out, "%s\n", PrintableText(label).c_str());
  std::fflush(out);

  qr::CUnityBmp image;
  qr::DrawSymbol(*symbol, &image);
  int rc = 0;
  if (!request.bmpPath.empty()) {
    const qr::WriteResult written = qr::WriteBmpFile(request.bmpPath, image);
    if (!written.ok) rc = Fail(request.bmpPath + ": " + WriteErrorText(written.error));
  }
  if (!request.pngPath.empty()) {
#ifdef SORBECK_CTL_PNG
    QString error;
    if (!qr::WritePngFile(QString::fromStdString(request.pngPath), image, &error))
      rc = Fail(request.pngPath + ": " + error.toStdString());
#else
    rc = Fail("--png: this build has no image writer");
#endif
  }
  return rc;
}
