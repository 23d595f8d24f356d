// model: the state file's "notifications" section, notificationState: what the user was told about a
// recommended version: the last reminder, ignored versions, remind-later time. The whole state is
// model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct notificationState {
  std::string last_recommended_notified_version;
  std::string last_recommended_notified_at;
  std::string last_tray_notified_version;
  base::List<std::string> ignored_versions;
  std::string remind_later_until;
  template <class V>
  void fields(V& v) {
    v("last_recommended_notified_version", last_recommended_notified_version);
    v("last_recommended_notified_at", last_recommended_notified_at);
    v("last_tray_notified_version", last_tray_notified_version, base::omitEmpty);
    v("ignored_versions", ignored_versions);
    v("remind_later_until", remind_later_until);
  }
};

}  // namespace model
