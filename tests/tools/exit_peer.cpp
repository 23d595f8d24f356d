// exit_peer: a process that ends while one of its tasks still runs, as the launcher does when a task
// of a window or of the agent channel is left to the process exit (base/tasks.h). The task reads the
// process's statics in a loop (base::now through the services record, the test settings), as a
// download or an install left running would. A static of this program notes its own destruction and
// waits for the task to see it; the task then says so. The program ends the way the launcher's main
// does (base::endProcess), with the exit code it was given.
//
//   exit_peer <code>   "left 1" once the owner's close left the task to the exit; then, only when the
//                      task saw a destroyed static, "reached a destroyed object"
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/tasks.h"
#include "base/test_settings.h"
#include "base/time.h"

namespace {

void say(const std::string& line) {
  const std::string l = line + "\n";
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &put, nullptr);
}

std::atomic<bool> gDestroyed{false};
std::atomic<bool> gSeen{false};

// Destroyed with the other statics when the process ends through the C++ run-time's exit: it gives the
// task the moment to run into the destroyed state (up to 10 s) before the exit goes on.
struct destructionNote {
  ~destructionNote() {
    gDestroyed = true;
    for (int i = 0; i < 10000 && !gSeen; ++i) Sleep(1);
  }
} gNote;

}  // namespace

int main(int argc, char** argv) {
  const int code = argc > 1 ? std::atoi(argv[1]) : 0;
  // Never destroyed: the process ends before this scope would.
  base::taskOwner tasks;
  std::atomic<bool> looping{false};
  tasks.start([&looping](std::stop_token) {
    // Ignores the stop, as a task blocked in something the token does not reach.
    for (;;) {
      (void)base::now();
      (void)base::testSettings();
      looping = true;
      if (gDestroyed) {
        say("reached a destroyed object");
        gSeen = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  while (!looping) Sleep(1);
  say("left " + std::to_string(tasks.close(std::chrono::milliseconds(50))));
  base::endProcess(code);
}
