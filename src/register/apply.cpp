/*
 * Carries out a finished Plan as registry changes and takes a registration away again. Apply goes
 * from the root values through present modules, missing modules and the URL protocol to the
 * sounds, and asks shouldWriteSound about the registry's current state before it writes a sound
 * path. No state is kept between calls, since setValues, deleteTree and readString manage their
 * own key handles.
 */
#include "register/apply.h"

#include <windows.h>

#include "base/fs.h"
#include "base/text.h"
#include "register/registry.h"

namespace reg {

namespace {

// Sound scheme values are often REG_EXPAND_SZ ("%SystemRoot%\media\..."): a file named that way
// exists for Windows, so it is looked for with the variables expanded.
std::string expandEnvironment(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  std::wstring w = base::wide(text);
  // With no buffer the call returns the needed length in characters, terminator included: an
  // expansion to "C:\a" gives 5, and the last character is cut off after the second call.
  DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
  if (n == 0) return text;
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(w.c_str(), out.data(), n);
  if (n == 0) return text;
  out.resize(n - 1);
  return base::narrow(out);
}

}  // namespace

bool shouldWriteSound(const std::string& event, const std::string& path) {
  auto [current, found] = readString(SoundSchemeKey(event), "");
  if (!found || base::isBlank(current)) return true;
  // The stored text is compared unexpanded; a value spelled with variables goes on to the
  // existence test.
  if (base::lowerUnicode(current) == base::lowerUnicode(path)) return false;
  return !base::fs::exists(expandEnvironment(current));
}

base::Status Apply(const std::string& rootKey, const Plan& plan) {
  TRY(setValues(rootKey, plan.Values));
  for (const auto& m : plan.Modules) {
    if (auto s = setValues(ClientKey(rootKey, m.Key), m.Values); !s) {
      return base::errorf("запись модуля {}: {}", m.Key, s.error());
    }
  }
  for (const auto& key : plan.Missing) {
    // ClientKey returns the root itself for an empty key, so an empty entry in Missing would
    // delete the whole client key.
    if (auto s = deleteTree(ClientKey(rootKey, key)); !s) return base::errorf("удаление модуля {}: {}", key, s.error());
  }
  // The scheme is empty when BuildPlan found no shell program; protocol keys from an earlier
  // registration then stay as they are.
  if (!plan.ProtocolScheme.empty()) {
    std::string k = "Software\\Classes\\" + plan.ProtocolScheme;
    auto s = setValues(k, {{"URL Protocol", ""}, {"", plan.ProtocolName}});
    if (s) s = setValues(k + "\\shell\\open\\command", {{"", plan.ProtocolCommand}});
    if (!s) return base::errorf("протокол {}: {}", plan.ProtocolScheme, s.error());
  }
  for (const auto& snd : plan.Sounds) {
    if (shouldWriteSound(snd.Event, snd.Path)) {
      if (auto s = setValues(SoundSchemeKey(snd.Event), {{"", snd.Path}}); !s) {
        return base::errorf("звук {}: {}", snd.Event, s.error());
      }
    }
    // The label is written even when the user's own sound was kept.
    if (!snd.Label.empty()) {
      if (auto s = setValues(SoundLabelKey(snd.Event), {{"", snd.Label}}); !s) {
        return base::errorf("подпись звука {}: {}", snd.Event, s.error());
      }
    }
  }
  return {};
}

base::Status Remove(const std::string& rootKey, const Catalog& catalog) {
  TRY(deleteTree(rootKey));
  // From here on failures are ignored. Labels lie outside kSoundAppKey, so they need a deletion
  // per event.
  for (const auto& snd : catalog.Sounds) {
    (void)deleteTree(std::string(kSoundAppKey) + "\\" + snd.Event);
    (void)deleteTree(SoundLabelKey(snd.Event));
  }
  (void)deleteTree(kSoundAppKey);
  return {};
}

}  // namespace reg
