// model: the state file's "entry_points" section, entryPointsState: the Windows entry points the launcher
// keeps: autostart values taken over or removed, the Start-menu shortcut, the uninstall entry and its sizes.
// The whole state is model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace model {

struct disabledAutoStart {
  std::string name;
  std::string command;
  std::string key;
  std::string at;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("command", command);
    v("key", key);
    v("at", at);
  }
};

// A version directory's share of the uninstall entry's size, and what the directory looked like when
// it was measured (the last writes of the directory and of its inventory): while that stays, so does
// the figure.
struct measuredVersionSize {
  int64_t bytes = 0;
  std::string basis;
  template <class V>
  void fields(V& v) {
    v("bytes", bytes);
    v("basis", basis);
  }
};

struct entryPointsState {
  std::string autostart_adopted_at;
  base::List<disabledAutoStart> disabled_autostart;
  base::List<disabledAutoStart> unknown_autostart;
  std::string own_registry_autostart_removed_at;
  base::List<std::string> own_registry_autostart_notes;
  std::string shortcut_path;
  std::string shortcut_replaced_target;
  std::string shortcut_updated_at;
  std::string shortcut_note;
  std::string uninstall_key;
  std::string uninstall_version;
  std::string uninstall_launcher_path;
  uint32_t uninstall_size_kb = 0;
  // The version directories' shares of the last size measured, by directory name.
  base::Map<measuredVersionSize> uninstall_version_sizes;
  std::string uninstall_date;
  std::string uninstall_registered_at;
  std::string uninstall_note;
  // An uninstall began deleting this installation's files at this time and has not finished; what
  // its last run could not remove. Both go with the state file once an uninstall finishes.
  std::string uninstall_pending_since;
  base::List<std::string> uninstall_unfinished;
  template <class V>
  void fields(V& v) {
    v("autostart_adopted_at", autostart_adopted_at, base::omitEmpty);
    v("disabled_autostart", disabled_autostart, base::omitEmpty);
    v("unknown_autostart", unknown_autostart, base::omitEmpty);
    v("own_registry_autostart_removed_at", own_registry_autostart_removed_at, base::omitEmpty);
    v("own_registry_autostart_notes", own_registry_autostart_notes, base::omitEmpty);
    v("shortcut_path", shortcut_path, base::omitEmpty);
    v("shortcut_replaced_target", shortcut_replaced_target, base::omitEmpty);
    v("shortcut_updated_at", shortcut_updated_at, base::omitEmpty);
    v("shortcut_note", shortcut_note, base::omitEmpty);
    v("uninstall_key", uninstall_key, base::omitEmpty);
    v("uninstall_version", uninstall_version, base::omitEmpty);
    v("uninstall_launcher_path", uninstall_launcher_path, base::omitEmpty);
    v("uninstall_size_kb", uninstall_size_kb, base::omitEmpty);
    v("uninstall_version_sizes", uninstall_version_sizes, base::omitEmpty);
    v("uninstall_date", uninstall_date, base::omitEmpty);
    v("uninstall_registered_at", uninstall_registered_at, base::omitEmpty);
    v("uninstall_note", uninstall_note, base::omitEmpty);
    v("uninstall_pending_since", uninstall_pending_since, base::omitEmpty);
    v("uninstall_unfinished", uninstall_unfinished, base::omitEmpty);
  }
};

}  // namespace model
