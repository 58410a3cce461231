#include "ctl/device_ops.h"

#include <cstring>

#include "command/endpoint.h"
#include "command/replies.h"
#include "ctl/outcome.h"
#include "devicelist/uid_pool.h"

namespace {

const char* SkipReasonText(UidSkipReason r) {
  switch (r) {
    case UidSkipReason::NotRegular: return "not a plain file (a link, folder or pipe)";
    case UidSkipReason::Linked: return "has other names (a hard link)";
    case UidSkipReason::TooLarge: return "over 256 bytes";
    case UidSkipReason::Unreadable: return "cannot be read";
    case UidSkipReason::Empty: return "empty";
    case UidSkipReason::StillBeingWritten: return "still being written";
  }
  return "";
}

// Gives the first pool file to `target`; false (with the reason in out->detail) when
// none may be sent. The file has left the pool exactly when this returns true.
bool TakeUid(const CommandRequest& request, const ResolvedTarget& target, std::string* base64, DeviceOutcome* out) {
  std::lock_guard<std::mutex> lock(*request.poolMutex);
  UidTakeSteps steps;
  if (request.ask) steps.confirm = [&](const UidPoolFile& f) { return request.ask(target, f.serial); };
  if (request.stillThere) steps.targetStillValid = [&] { return request.stillThere(target); };
  UidTakeResult taken = TakeUidFromPool(request.poolFolder, steps);
  if (!taken.file.name.empty()) out->fields.emplace_back("uidFile", taken.file.name);
  const std::string& name = taken.file.name;
  const std::string why = taken.error ? std::string(" (") + std::strerror(taken.error) + ")" : "";
  std::string detail;
  switch (taken.status) {
    case UidTakeStatus::Taken: *base64 = std::move(taken.base64); break;
    case UidTakeStatus::NoPoolFolder: detail = "pool folder Encrypts missing (目录不存在)"; break;
    case UidTakeStatus::PoolUnreadable: detail = "pool folder Encrypts cannot be read" + why; break;
    case UidTakeStatus::NoFile: detail = "no UID file left in the pool"; break;
    case UidTakeStatus::NotConfirmed: detail = "not confirmed; " + name + " stays in the pool"; break;
    case UidTakeStatus::TargetChanged: detail = "device gone or moved; " + name + " stays in the pool"; break;
    case UidTakeStatus::MoveFailed:
      detail = name + " cannot be moved to UsedEncrypts" + why + "; left in the pool, nothing sent";
      break;
    case UidTakeStatus::Changed: detail = name + " was replaced or changed meanwhile; nothing sent"; break;
  }
  if (taken.skippedCount > 0) {
    detail += detail.empty() ? "" : "; ";
    detail += "remove from Encrypts:";
    for (const UidSkipped& s : taken.skipped) detail += " " + s.name + " (" + SkipReasonText(s.reason) + ")";
    if (taken.skippedCount > taken.skipped.size())
      detail += " and " + std::to_string(taken.skippedCount - taken.skipped.size()) + " more";
  }
  out->detail = detail;
  return taken.status == UidTakeStatus::Taken;
}

void ReadSdCard(CommandClient& client, DeviceOutcome* out) {
  std::unique_ptr<char[]> reply;
  int length = 0;
  client.GetSdCardInfo(&reply, &length);
  JudgeExchanges(client.Responses(), out);
  const SdCardReply r = ReadSdCardReply(reply.get(), length);
  out->ok = r.status == ReplyStatus::Success;
  if (r.status == ReplyStatus::Absent) {
    if (out->answered) out->detail = "empty reply";
  } else if (r.status == ReplyStatus::Failure) {
    out->detail = out->hasResult ? "refused" : "reply is not a success document";
  } else if (r.hasFigures) {
    out->detail = r.Text();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", r.availableGb);
    out->fields.emplace_back("availableGb", buf);
    std::snprintf(buf, sizeof buf, "%.1f", r.totalGb);
    out->fields.emplace_back("totalGb", buf);
  } else {
    out->detail = "no capacity in the reply";
  }
}

void ReadWifi(CommandClient& client, DeviceOutcome* out) {
  std::unique_ptr<char[]> reply;
  int length = 0;
  client.GetWifiList(&reply, &length);
  JudgeExchanges(client.Responses(), out);
  WifiReply r = ReadWifiReply(reply.get(), length);
  out->ok = r.status == ReplyStatus::Success;
  if (r.status == ReplyStatus::Absent) {
    if (out->answered) out->detail = "empty reply";
  } else if (r.status == ReplyStatus::Failure) {
    out->detail = !out->hasResult       ? "reply is not a success document"
                  : out->result == "ok" ? "no ap_list in the reply"
                                        : "refused";
  } else {
    out->detail = std::to_string(r.networks.size()) + " networks";
    out->networks = std::move(r.networks);
  }
}

}  // namespace

DeviceOutcome RunDeviceCommand(const CommandRequest& request, const ResolvedTarget& target) {
  DeviceOutcome out;
  out.target = target.given;
  out.mac = target.mac;
  out.ip = target.ip;
  if (!target.error.empty()) {
    out.detail = target.error;
    return out;
  }
  char endpoint[256];
  GetDeviceEndpointForIp(target.ip, endpoint);

  std::string uid;
  if (request.command == DeviceCommand::SetUid && !TakeUid(request, target, &uid, &out)) return out;

  CommandClient client(endpoint);
  switch (request.command) {
    case DeviceCommand::Reboot: client.RebootDevice(); break;
    case DeviceCommand::Restore: client.RestoreSimple(); break;
    case DeviceCommand::SyncTime: client.SyncTime(); break;
    case DeviceCommand::Ptz: client.PtzControl(request.ptzIndex); break;
    case DeviceCommand::Sound: SendSoundClip(client); break;
    case DeviceCommand::Encode: client.SetStreamConfig(request.encode); break;
    case DeviceCommand::Osd: client.SetOsdConfig(request.osd); break;
    case DeviceCommand::SetUid: client.SetUidData(uid.c_str(), static_cast<int>(uid.size())); break;
    case DeviceCommand::SdCard: ReadSdCard(client, &out); return out;
    case DeviceCommand::Wifi: ReadWifi(client, &out); return out;
  }
  const std::string poolNote = out.detail;  // files to clear out of the pool, if any
  JudgeExchanges(client.Responses(), &out);
  if (request.command == DeviceCommand::SetUid) {
    // The file has been given out whatever the device made of it, as in the window.
    out.detail = (out.detail.empty() ? "" : out.detail + "; ") + "UID file moved to UsedEncrypts";
    if (!poolNote.empty()) out.detail += "; " + poolNote;
  }
  return out;
}
