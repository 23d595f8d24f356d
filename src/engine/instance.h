// engine: the single-instance rule and the names through which launcher processes of one
// environment find each other.
//
// At most one launcher per environment and Windows session runs the window, the headless update,
// the agent channel or a command that changes installed files. A launcher holds the rule by keeping
// a handle to the named mutex open (it is never waited on or owned): the object exists exactly as
// long as some launcher of that environment keeps its handle. A second start asks the first to show
// its window by broadcasting a registered window message and waits for the shown event. Uses the
// Windows layer (win/win.h) and the state file for one diagnostic; across processes the named
// objects are the only coordination.
//
// Threads: the taking operations run on the main thread during start-up; the uninstall's stop step
// and the self-update pass may call them later from their own tasks. The held handle is guarded,
// so any thread may call any of them. Nothing here fails: outcomes are plain values.
#pragma once

#include <string>

#include "model/env_fwd.h"

namespace engine {

// Kernel-object and window-message names, all ending in the environment key (environmentKey).
std::string singleInstanceName(const model::launcherEnv& env);              // mutex "Local\zel27-launcher-<key>"
std::string instanceShowMessageName(const model::launcherEnv& env);         // message "ZelLauncherShowWindow.<key>"
std::string instanceShownEventName(const model::launcherEnv& env);          // event "Local\ZelLauncherShown-<key>"
std::string instanceQuitMessageName(const model::launcherEnv& env);         // message "ZelLauncherQuit.<key>"
std::string instanceRestartWindowEventName(const model::launcherEnv& env);  // event "Local\ZelLauncherRestartWindow-<key>"

// What acquireSingleInstance found; the numbers are the outcome numbers start-up dispatches on.
enum class acquireOutcome : int {
  held = 0,       // this process holds the mutex now, or it could not be created at all
  shown = 1,      // another launcher holds it and confirmed within 2 s that it showed its window
  notShown = 2,   // another launcher holds it and did not confirm
};

// Takes the mutex; when another launcher holds it, asks that one to show its window. A process
// started by a self-update restart retries every 100 ms for up to 3 s first, so that its
// predecessor can exit.
acquireOutcome acquireSingleInstance(const model::launcherEnv& env);
// Takes the mutex once without contacting anyone: true when this process may go on (it holds the
// mutex now, or the mutex could not be created), false when another launcher holds it (also when
// this process already holds it).
bool claimSingleInstanceQuietly(const model::launcherEnv& env);
// True when the mutex exists, held by any process (this one included).
bool singleInstanceHeld(const model::launcherEnv& env);
// Broadcasts the show message; true when the running launcher set the shown event within 2 s.
bool notifyRunningInstance(const model::launcherEnv& env);
// Takes the mutex again when this process holds no handle (keeps whatever comes back).
void regainSingleInstance(const model::launcherEnv& env);
// Closes the held handle and forgets it.
void releaseSingleInstance();
// Records that the mutex could not be created: a line on standard error and the state diagnostic
// "single_instance_unavailable".
void noteSingleInstanceUnavailable(const model::launcherEnv& env);

}  // namespace engine
