// The launcher version compiled into this executable. Every executable links this object itself with
// the version it is built for (ZEL27_LAUNCHER_VERSION_TEXT, see CMakeLists.txt).
#include <string_view>

#include "model/env.h"

#ifndef ZEL27_LAUNCHER_VERSION_TEXT
#error "ZEL27_LAUNCHER_VERSION_TEXT must name the launcher version"
#endif

namespace model {

const char* launcherBuildVersion() { return ZEL27_LAUNCHER_VERSION_TEXT; }
bool isDevelopmentBuild() { return std::string_view(ZEL27_LAUNCHER_VERSION_TEXT) == "0.0.0-dev"; }

}  // namespace model
