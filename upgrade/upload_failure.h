#pragma once
// Why a transfer failed, as one reason each face words in its own texts: the window
// in the language file, sorbeckctl in the stable words of its reports.
#include "upgrade/upload_thread.h"

enum class UploadFailure {
  None,               // the transfer did not fail
  NoConnection,       // the device refused or could not be reached (error: the system's words)
  ConnectTimedOut,    // no connection in time
  PackageUnreadable,  // the package cannot be opened (error)
  PackageNotRegular,  // a FIFO, device or folder: only a plain file is sent
  PackageTooLarge,    // over 4 GiB: the frames' 32-bit length cannot announce it
  PackageReadError,   // a read failed during the transfer (error); aborted
  PackageChanged,     // the package grew or shrank during the transfer; aborted
  Refused,            // the device refused a request: failedAt says which, failedAtByte where
  ReplyTimedOut,      // no reply to a request in time (failedAt)
  ConnectionLost,     // closed, or a send or receive failed (failedAt, check)
  InvalidReply,       // a reply with the wrong magic or code (failedAt, check)
};

UploadFailure ClassifyUpload(const UploadProgress& p);
