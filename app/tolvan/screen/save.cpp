/*
 * Writes the configuration and, on failure, reports one shared text through chat and status.
 */
#include "tolvan/screen/save.h"

#include "config/user_config.h"
#include "tolvan/screen/chat.h"
#include "tolvan/screen/status.h"
#include "tolvan/text/lines.h"

namespace tolvan {

bool ConfigSaver::save() {
  auto saved = userConfig_.SaveConfig();
  // Success shows nothing, so the status text already there stays.
  if (saved) return true;
  const std::string text = SaveFailedText(saved.error().Message());
  chat_.Log(text);
  status_.UpdateGeneralStatus(text, true);
  return false;
}

}  // namespace tolvan
