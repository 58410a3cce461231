// Below: allowed.
#include "platform/files.h"
#include "core/text_ids.h"
