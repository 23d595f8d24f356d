// reg: writing and removing the client's registration under HKEY_CURRENT_USER.
//
// Apply writes a Plan (catalog.h): the client root values, one subkey per present module, deletion of
// the subkeys of absent ones, the per-user URL protocol and the sound events. It stops at the first
// failure and rolls nothing back; the next registration writes everything again, and applying the
// same plan twice leaves the same content. A sound the user chose (a value naming an existing file)
// is never replaced. Remove deletes the client key and the catalog's sound entries. Any thread; the
// single-instance and install gates keep writers apart. Errors are base::Result with Russian texts.
#pragma once

#include <string>

#include "base/error.h"
#include "register/catalog.h"

namespace reg {

base::Status Apply(const std::string& rootKey, const Plan& plan);
base::Status Remove(const std::string& rootKey, const Catalog& catalog);

// Whether the planned wave file should replace the event's current scheme value: yes when the value
// is absent or blank or names a file that no longer exists; no when it equals the planned path
// without regard to case or names an existing file.
bool shouldWriteSound(const std::string& event, const std::string& path);

}  // namespace reg
