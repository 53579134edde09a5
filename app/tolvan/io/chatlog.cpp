/*
 * Keeps chat lines in one folder per server and one file per local day, and reads the latest ones
 * back as history. Append, RequestHistory and Flush only put an item in a queue under mu_; the
 * thread in task_ takes the items out in order and does the file work without the lock. A history
 * request therefore sees the lines appended before it, and Flush returns once its marker has come
 * through. The open file and the failure state are used by that thread alone, which also runs the
 * callbacks.
 */
#include "tolvan/io/chatlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tolvan {

namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// The system's reason in lower case, as the program's other file errors.
std::string reason(int err) {
  std::string r = std::generic_category().message(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// Part of the on-disk naming: changing this set gives servers other folder names, and their
// earlier logs are no longer found.
bool keptByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' || b == '-' ||
         b == '_';
}

// FNV-1a: enough to tell two long addresses apart in a folder name.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Makes each missing folder of the path (below an existing one) 0700.
int makeFolders(const std::string& path) {
  // Starts at 1 so that a leading slash gives no empty name: "/a/b" makes "/a", then "/a/b".
  // Folders that exist keep their mode.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The fixed width makes name order the same as date order, which ReadHistory's sort relies on.
bool isDayFile(std::string_view name) {
  // YYYY-MM-DD.log
  if (name.size() != 14 || !name.ends_with(".log")) return false;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : !(name[i] >= '0' && name[i] <= '9')) return false;
  }
  return true;
}

// The last lines of one file, oldest first, at most `count`, reading at most
// `budget` bytes from its end (which is lowered by what was read).
std::vector<std::string> tailOf(const std::string& path, size_t count, size_t& budget) {
  std::vector<std::string> lines;
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a symbolic
  // link; fstat then turns away whatever is not a regular file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  off_t end = st.st_size;
  std::string tail;  // the bytes read so far, from some point to the end
  constexpr size_t kBlock = size_t{64} * 1024;
  // More than count line feeds, not just count: with count 2, a tail holding three has two whole
  // lines after the first feed, even if the piece before it is cut.
  auto complete = [&] { return static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n')) > count; };
  while (end > 0 && budget > 0 && !complete()) {
    const size_t want = std::min({kBlock, static_cast<size_t>(end), budget});
    std::string block(want, '\0');
    const ssize_t n = ::pread(fd.get(), block.data(), want, end - static_cast<off_t>(want));
    if (n != static_cast<ssize_t>(want)) break;
    tail.insert(0, block);
    end -= static_cast<off_t>(want);
    budget -= want;
  }
  // A first line cut by the budget is left out, as is the empty piece
  // after the last line feed.
  size_t from = 0;
  if (end > 0) {
    const size_t nl = tail.find('\n');
    from = nl == std::string::npos ? tail.size() : nl + 1;
  }
  for (size_t i = from; i < tail.size();) {
    size_t nl = tail.find('\n', i);
    if (nl == std::string::npos) nl = tail.size();
    lines.emplace_back(tail, i, nl - i);
    i = nl + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  return lines;
}

}  // namespace

quorle::Result<std::string> ChatLogRoot(const std::function<const char*(const char*)>& getenv) {
  if (const char* data = getenv("XDG_DATA_HOME"); absolute(data)) return fmt::format("{}/tolvan/logs", data);
  if (const char* home = getenv("HOME"); absolute(home))
    return fmt::format("{}/.local/share/tolvan/logs", home);
  return quorle::Fail("chat log: neither XDG_DATA_HOME nor HOME names a folder");
}

// Escaping "/" and a leading dot keeps the name a single folder, never "." or "..". Escaping "%"
// itself keeps different short addresses apart. "[::1]:64738" becomes "%5B%3A%3A1%5D%3A64738".
std::string ServerFolderName(std::string_view address) {
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    const auto b = static_cast<unsigned char>(address[i]);
    if (keptByte(b) && !(i == 0 && b == '.')) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  if (out.empty()) out.push_back('%');  // an empty address still names a folder
  constexpr size_t kMax = 128;
  if (out.size() > kMax) {
    // 17 bytes are for "~" and 16 hex digits, so the result is at most 128. "~" is not a kept
    // byte, so no unshortened name can equal a shortened one.
    out.resize(kMax - 17);
    // Never end inside a %XX.
    if (const size_t pct = out.rfind('%'); pct != std::string::npos && pct + 3 > out.size()) out.resize(pct);
    out += fmt::format("~{:016x}", fnv1a(address));
  }
  return out;
}

std::string DayFileName(const std::tm& local) {
  return fmt::format("{:04}-{:02}-{:02}.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// With day D, "[12:34:56] bob: hi" becomes "[D 12:34:56] (history) bob: hi". Only the punctuation
// is checked, not the digits.
std::string HistoryLine(std::string_view day, std::string_view line) {
  // "[hh:mm:ss] " is how every output line starts.
  const bool stamped = line.size() >= 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' &&
                       line[9] == ']' && line[10] == ' ';
  if (!stamped) return fmt::format("(history) {}", line);
  return fmt::format("[{} {}] (history) {}", day, line.substr(1, 8), line.substr(11));
}

// Goes back day by day until count is met: if 5 lines are wanted and the newest file has 3, the
// next is asked for 2. The budget is shared by all the files. A folder that cannot be opened gives
// an empty result.
std::vector<std::string> ReadHistory(const std::string& folder, size_t count, size_t budget) {
  std::vector<std::string> days;
  if (const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir); d) {
    while (const dirent* e = ::readdir(d.get()))
      if (isDayFile(e->d_name)) days.emplace_back(e->d_name);
  }
  std::sort(days.begin(), days.end(), std::greater<>());
  std::vector<std::string> out;  // newest first while collecting
  for (const auto& day : days) {
    if (out.size() >= count || budget == 0) break;
    auto lines = tailOf(fmt::format("{}/{}", folder, day), count - out.size(), budget);
    const std::string_view date = std::string_view(day).substr(0, 10);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.push_back(HistoryLine(date, *it));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

ChatLog::ChatLog(std::string root, FailureReport onFailure)
    : root_(std::move(root)),
      onFailure_(std::move(onFailure)),
      task_([this](std::stop_token s) { run(s); }) {}

// Waits until the thread has worked off the queue, so pending writes and history callbacks still
// run during destruction.
ChatLog::~ChatLog() {
  task_.request_stop();
  cv_.notify_all();
  task_.join();
}

void ChatLog::Append(std::string_view server, std::string line, std::time_t when) {
  {
    std::lock_guard lk(mu_);
    // Only lines count towards the limit; history requests and markers are never refused.
    if (lines_ >= kQueueLimit) {
      ++dropped_;
      return;
    }
    queue_.emplace_back(Line{ServerFolderName(server), std::move(line), when});
    ++lines_;
  }
  cv_.notify_one();
}

void ChatLog::RequestHistory(std::string_view server, size_t count, HistoryDone done) {
  {
    std::lock_guard lk(mu_);
    queue_.emplace_back(History{ServerFolderName(server), count, std::move(done)});
  }
  cv_.notify_one();
}

// Must not be called from a history or failure callback: they run on the thread that has to
// advance doneMarker_, so the wait would never end.
void ChatLog::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t mine = ++nextMarker_;
  queue_.emplace_back(Marker{mine});
  cv_.notify_all();
  cv_.wait(lk, [&] { return doneMarker_ >= mine; });
}

uint64_t ChatLog::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void ChatLog::run(std::stop_token stop) {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !queue_.empty(); });
      // On a stop, what is queued is still written: the last lines of a
      // session are the ones a user looks for.
      if (queue_.empty()) return;
      // Moved out so that the lock is free during file work and callbacks, which may then call
      // Append themselves.
      item = std::move(queue_.front());
      queue_.pop_front();
      if (std::holds_alternative<Line>(item)) --lines_;
    }
    if (const auto* l = std::get_if<Line>(&item)) {
      write(*l);
    } else if (auto* h = std::get_if<History>(&item)) {
      auto lines = ReadHistory(fmt::format("{}/{}", root_, h->folder), h->count);
      if (h->done) h->done(std::move(lines));
    } else {
      std::lock_guard lk(mu_);
      doneMarker_ = std::get<Marker>(item).seq;
      // The thread and the callers of Flush wait on the same cv_, so waking just one could miss
      // the right one.
      cv_.notify_all();
    }
  }
}

void ChatLog::write(const Line& l) {
  std::tm local{};
  localtime_r(&l.when, &local);
  const std::string folder = fmt::format("{}/{}", root_, l.folder);
  const std::string path = fmt::format("{}/{}", folder, DayFileName(local));
  // The day comes from the line's own time, so the first line after midnight changes the path and
  // opens a new file.
  if (path != openPath_ || !fd_) {
    fd_.reset();
    openPath_.clear();
    if (const int err = makeFolders(folder)) return fail(folder, err);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(path, errno);
    // An older file made by hand or another program keeps the chat private
    // from now on, whatever the umask gave it.
    (void)::fchmod(fd.get(), 0600);
    fd_ = std::move(fd);
    openPath_ = path;
  }
  std::string text = quorle::SafeText(l.text);
  text += '\n';
  if (const int err = writeAll(fd_.get(), text)) {
    // With fd_ empty, the next line opens the file again, making its folder anew if needed.
    fd_.reset();
    return fail(path, err);
  }
  failing_ = false;
}

// Reports the first failure of a run; a successful write clears failing_, so a later one is
// reported again. The failed line is not queued again.
void ChatLog::fail(const std::string& what, int err) {
  if (failing_) return;
  failing_ = true;
  if (onFailure_)
    onFailure_(fmt::format("Chat log: cannot write {}: {}; the chat goes on without it", what, reason(err)));
}

}  // namespace tolvan
