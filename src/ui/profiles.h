// ui: the account profile picker. Holding Ctrl and Alt while clicking Play asks for the name of an
// account profile under which the client is then started (Window::PickAuthProfile shows the box).
//
// UI thread only (it reads the keyboard state of that thread). Nothing fails.
#pragma once

namespace ui {

// True when both Ctrl and Alt are held down at the moment of the call.
bool AuthProfileRequested();

}  // namespace ui
