#pragma once
// The chat log: every output line also goes to a plain-text file per server
// and day, written by a task of its own so that a slow or full disk never
// holds the UI loop.
//
// Layout: <root>/<server folder>/<YYYY-MM-DD>.log, where root is
// $XDG_DATA_HOME/tolvan/logs (an absolute XDG_DATA_HOME only) or
// $HOME/.local/share/tolvan/logs. Folders are made 0700 and files 0600.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "quorle/error.h"

namespace tolvan {

// The folder the logs live in, from the environment as `getenv` gives it.
// Fails when neither variable gives an absolute path.
quorle::Result<std::string> ChatLogRoot(const std::function<const char*(const char*)>& getenv);

// The folder of one server: one path component whatever the address holds.
// Letters, digits, '.', '-' and '_' stay; every other byte is written %XX,
// and a leading '.' too (so "." and ".." cannot come out). A name past 128
// bytes is cut and ends in a hash of the whole address.
std::string ServerFolderName(std::string_view address);

// "YYYY-MM-DD.log" for a local date.
std::string DayFileName(const std::tm& local);

// A line of the log as the history shows it: "[21:30:05] bob: hi" from the
// file of 2026-12-21 becomes "[2026-12-21 21:30:05] (history) bob: hi"; a
// line without a time stamp gets "(history) " in front.
std::string HistoryLine(std::string_view day, std::string_view line);

// The last `count` lines of the logs in a server's folder, oldest first,
// each through HistoryLine. Reads the newest day files from their ends and
// at most `budget` bytes in all; a folder or file that cannot be read gives
// what was read before it.
std::vector<std::string> ReadHistory(const std::string& folder, size_t count, size_t budget = 4u << 20);

class ChatLog {
 public:
  // Called on the log task, at most once for each run of failures (a
  // successful write ends a run): the text to show.
  using FailureReport = std::function<void(std::string)>;
  using HistoryDone = std::function<void(std::vector<std::string>)>;

  // Lines waiting past this are dropped (newest first) and counted.
  static constexpr size_t kQueueLimit = 4096;

  ChatLog(std::string root, FailureReport onFailure);
  // Writes what is still queued, then ends the task.
  ~ChatLog();
  ChatLog(const ChatLog&) = delete;
  ChatLog& operator=(const ChatLog&) = delete;

  // Appends one output line to the server's file of the local day of
  // `when`. The line is written in its safe printable form (control
  // characters as their pictures, bad UTF-8 as U+FFFD), a line feed in it
  // included, so every output line is one line of the file. Never waits.
  void Append(std::string_view server, std::string line, std::time_t when);
  // Reads the server's last lines on the log task, after every line queued
  // before, and hands them to `done` there. Never waits.
  void RequestHistory(std::string_view server, size_t count, HistoryDone done);
  // Returns once everything queued before the call has been dealt with.
  void Flush();
  uint64_t Dropped() const;
  const std::string& Root() const { return root_; }

 private:
  struct Line {
    std::string folder;
    std::string text;
    std::time_t when;
  };
  struct History {
    std::string folder;
    size_t count;
    HistoryDone done;
  };
  struct Marker {
    uint64_t seq;
  };
  using Item = std::variant<Line, History, Marker>;

  void run(std::stop_token stop);
  void write(const Line& l);
  void fail(const std::string& what, int err);

  const std::string root_;
  const FailureReport onFailure_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  size_t lines_ = 0;  // Line items in queue_
  uint64_t dropped_ = 0;
  uint64_t nextMarker_ = 0;
  uint64_t doneMarker_ = 0;
  // The log task's own: the open file, which it is, and whether the last
  // write failed.
  base::UniqueFd fd_;
  std::string openPath_;
  bool failing_ = false;
  std::jthread task_;
};

}  // namespace tolvan
