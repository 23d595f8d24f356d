// scan_holder: another program that opens every new or changed file for a moment, as an on-access
// scanner, a backup or a sync tool does; the held-file tests run the launcher beside it.
//
//   scan_holder <rw|r> <dir> [<dir> ...]
//
// It watches each directory tree with ReadDirectoryChangesW and opens every file that is created,
// written or renamed into it for reading, for about 250 ms: with FILE_SHARE_READ | FILE_SHARE_WRITE
// ("rw", no FILE_SHARE_DELETE: the file can be neither renamed nor deleted meanwhile) or with
// FILE_SHARE_READ only ("r": neither written either). A file changed while it is held is opened once
// more when the hold ends, as a scanner looks at the new content. It says "watching" on standard
// output once every watch is set, runs until its standard input ends (or a line "stop" arrives), then
// says "held <n>" (the number of opens that succeeded) and ends with exit code 0.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kHold = std::chrono::milliseconds(250);

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The words after the program name, split by the Windows rules for plain and quoted words (no
// backslash escapes: the tests pass directory paths). Parsed here rather than by the shell's
// CommandLineToArgvW, which would connect the program to the desktop (file_holder says why).
std::vector<std::wstring> arguments() {
  const std::wstring line = GetCommandLineW();
  std::vector<std::wstring> out;
  size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      if (line[i] == L'"') {
        quoted = !quoted;
      } else {
        word.push_back(line[i]);
      }
      ++i;
    }
    if (!first) out.push_back(word);
    first = false;
  }
  return out;
}

struct watch {
  std::wstring dir;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  alignas(DWORD) char buf[64 * 1024];
};

bool arm(watch& w) {
  ResetEvent(w.event);
  w.ov = OVERLAPPED{};
  w.ov.hEvent = w.event;
  return ReadDirectoryChangesW(w.handle, w.buf, sizeof w.buf, TRUE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                               nullptr, &w.ov, nullptr) != 0;
}

struct hold {
  HANDLE handle;
  std::chrono::steady_clock::time_point until;
  bool changedMeanwhile = false;
};

class holder {
 public:
  explicit holder(DWORD share) : share_(share) {}

  void touch(const std::wstring& path) {
    auto it = held_.find(path);
    if (it != held_.end()) {
      it->second.changedMeanwhile = true;
      return;
    }
    open(path);
  }

  // Closes what was held long enough; a file changed meanwhile is opened again.
  void expire() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::wstring> again;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      CloseHandle(it->second.handle);
      if (it->second.changedMeanwhile) again.push_back(it->first);
      it = held_.erase(it);
    }
    for (const auto& p : again) open(p);
  }

  DWORD nextWaitMs() const {
    if (held_.empty()) return 1000;
    auto soonest = held_.begin()->second.until;
    for (const auto& [_, h] : held_) soonest = std::min(soonest, h.until);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now()).count();
    return ms < 0 ? 0 : static_cast<DWORD>(ms) + 1;
  }

  void releaseAll() {
    for (auto& [_, h] : held_) CloseHandle(h.handle);
    held_.clear();
  }

  long opened() const { return opened_; }

 private:
  void open(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;  // gone again, a directory, or held by its writer
    ++opened_;
    held_[path] = hold{h, std::chrono::steady_clock::now() + kHold};
  }

  DWORD share_;
  std::map<std::wstring, hold> held_;
  long opened_ = 0;
};

}  // namespace

int main() {
  const std::vector<std::wstring> args = arguments();
  if (args.size() < 2 || (args[0] != L"rw" && args[0] != L"r")) {
    say("usage: scan_holder <rw|r> <dir> [<dir> ...]");
    return 2;
  }
  const DWORD share = args[0] == L"rw" ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : FILE_SHARE_READ;

  std::vector<std::unique_ptr<watch>> watches;
  for (size_t i = 1; i < args.size(); ++i) {
    auto w = std::make_unique<watch>();
    w->dir = args[i];
    // The watch itself shares everything: the directory stays free to change under it.
    w->handle = CreateFileW(w->dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->handle == INVALID_HANDLE_VALUE || w->event == nullptr || !arm(*w)) {
      say("failed " + std::to_string(GetLastError()));
      return 1;
    }
    watches.push_back(std::move(w));
  }

  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread reader([stopEvent] {
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      if (std::strncmp(line, "stop", 4) == 0) break;
    }
    SetEvent(stopEvent);
  });
  say("watching");

  holder h(share);
  std::vector<HANDLE> waitOn{stopEvent};
  for (auto& w : watches) waitOn.push_back(w->event);
  for (;;) {
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waitOn.size()), waitOn.data(), FALSE, h.nextWaitMs());
    if (r == WAIT_OBJECT_0) break;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + waitOn.size()) {
      watch& w = *watches[r - WAIT_OBJECT_0 - 1];
      DWORD got = 0;
      if (GetOverlappedResult(w.handle, &w.ov, &got, FALSE) && got > 0) {
        size_t at = 0;
        for (;;) {
          const auto* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + at);
          if (n->Action == FILE_ACTION_ADDED || n->Action == FILE_ACTION_MODIFIED ||
              n->Action == FILE_ACTION_RENAMED_NEW_NAME) {
            std::wstring path = w.dir;
            if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
            path.append(n->FileName, n->FileNameLength / sizeof(WCHAR));
            h.touch(path);
          }
          if (n->NextEntryOffset == 0) break;
          at += n->NextEntryOffset;
        }
      }
      if (!arm(w)) break;  // the directory went away
    }
    h.expire();
  }
  h.releaseAll();
  say("held " + std::to_string(h.opened()));
  reader.detach();  // still reading when a watched directory went away
  return 0;
}
