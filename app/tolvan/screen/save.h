#pragma once
// Saving the configuration file after a change made while the program runs.

namespace config {
class Config;
}  // namespace config

namespace tolvan {

class Chat;
class StatusLine;

// A save that fails is shown as an output line and on the status line, and
// the program goes on: the change stays in memory and the next change's
// save writes it with everything else. Nothing is lost silently.
class ConfigSaver {
 public:
  ConfigSaver(config::Config& userConfig, Chat& chat, StatusLine& status)
      : userConfig_(userConfig), chat_(chat), status_(status) {}
  // Whether the file was written.
  bool save();

 private:
  config::Config& userConfig_;
  Chat& chat_;
  StatusLine& status_;
};

}  // namespace tolvan
