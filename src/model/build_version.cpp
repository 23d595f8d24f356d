// The launcher version and the launcher release host compiled into this executable. Every
// executable links this object itself with the values it is built for (ZEL27_LAUNCHER_VERSION_TEXT
// and ZEL27_RELEASE_HOST_TEXT, see CMakeLists.txt).
#include <string_view>

#include "model/env.h"

#ifndef ZEL27_LAUNCHER_VERSION_TEXT
#error "ZEL27_LAUNCHER_VERSION_TEXT must name the launcher version"
#endif
#ifndef ZEL27_RELEASE_HOST_TEXT
#error "ZEL27_RELEASE_HOST_TEXT must name the launcher release host (blank for none)"
#endif

namespace model {

const char* launcherBuildVersion() { return ZEL27_LAUNCHER_VERSION_TEXT; }
bool isDevelopmentBuild() { return std::string_view(ZEL27_LAUNCHER_VERSION_TEXT) == "0.0.0-dev"; }
const char* launcherReleaseHost() { return ZEL27_RELEASE_HOST_TEXT; }

}  // namespace model
