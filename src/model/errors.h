// model: the sentinel errors of the update road. Their texts are compared and reported
// (state diagnostics, telemetry), so this list is append-only and rewording one is a protocol
// change. The signature sentinels (ErrBadSignature, ErrUnsigned) live in relsign, and the damaged
// package (errPackageBroken) in archive/zip.h, whose readers are the first to find one.
#pragma once

#include "archive/zip.h"
#include "base/error.h"

namespace model {

// The window's update worker found the install gate held by a game install for too long.
inline constexpr base::Sentinel errLauncherBusy{"загрузчик занят установкой игры"};
// A package download was answered with a status other than 200 and 206.
inline constexpr base::Sentinel errServerRejected{"сервер обновлений ответил отказом"};
// Nothing verified to stage, and every channel failure.
inline constexpr base::Sentinel errChannelBroken{"поломка канала обновлений"};
// A module or language without a package in the active version's release.
inline constexpr base::Sentinel errModuleNotInRelease{"модуля нет в выпуске активной установки"};

}  // namespace model
