// selfmaint: the launcher's own release document ("launcher.json") and the self-update proper.
//
// The document is fetched through the shared HTTP client, decoded, checked (schema, version, files,
// an https base address) and its signature required and verified against the built-in release key
// (relsign). A newer release's file for the running launcher's name is downloaded beside the data
// root, kept only when its size and SHA-256 match the signed entry, and renamed into the place of the
// installed launcher (the old file stays beside it as "<name>.old"). Starting the new launcher is
// restart.h's job; the self-update phase (selfupdate.h) calls runSelfUpdate under its lock.
//
// Any thread; runSelfUpdate runs only inside the phase. Errors are base::Error values with the
// program's own texts; errLauncherLost and errUpdateFileRemoved are matched through wrapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"

namespace net {
class proxyTroubleNote;  // net/proxy.h
}  // namespace net

namespace selfmaint {

// The replacement failed and the previous launcher file could not be put back.
inline constexpr base::Sentinel errLauncherLost{"рабочий файл загрузчика утрачен"};
// The downloaded launcher file vanished before it could be put in place (security software, usually).
inline constexpr base::Sentinel errUpdateFileRemoved{"файл обновления удалён защитным ПО"};

// The largest release document read.
inline constexpr size_t kLauncherReleaseLimit = 65536;

struct launcherFile {
  std::string name;
  std::string sha256;
  int64_t size = 0;  // 0 or less: no size check
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("sha256", sha256);
    v("size", size);
  }
};

struct launcherRelease {
  int64_t schema_version = 0;
  std::string version;
  std::string released_at;
  base::List<launcherFile> files;
  std::string base_url;
  std::string signature;
  // The bytes the record was parsed from (parseLauncherRelease), handed as they are to an elevated
  // "install-self", which checks their signature itself; no field of the document.
  std::string document;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("version", version);
    v("released_at", released_at);
    v("files", files);
    v("base_url", base_url);
    v("signature", signature);
  }
};

// --- file names ----------------------------------------------------------------------------------

// "zel27-launcher (2).exe", "zel27-launcher.new.exe" and "zel27-launcher.exe.new" all give
// "zel27-launcher.exe".
std::string installedLauncherFileName(std::string_view name);
// The installed name with ".new" before the extension: "zel27-launcher.new.exe".
std::string incomingLauncherFileName(std::string_view name);
// The lower-cased name with the "zel27-launcher" prefix replaced by "zel2-launcher"; none for other
// names.
std::optional<std::string> successorLauncherName(std::string_view name);

// --- the document --------------------------------------------------------------------------------

base::Result<launcherRelease> parseLauncherRelease(std::string_view body);
base::Status validateLauncherBaseURL(std::string_view baseURL);
// The signature must be there and must verify with the built-in release key.
base::Status verifyLauncherRelease(const launcherRelease& release);
// One GET (10 s for the whole exchange, no-cache), at most kLauncherReleaseLimit bytes decoded. The
// requests here note trouble choosing the proxy in the note given (none: it is dropped).
base::Result<launcherRelease> fetchLauncherRelease(const std::string& url,
                                                   const std::shared_ptr<net::proxyTroubleNote>& trouble = nullptr);

// The release is newer than a current version that is neither blank nor a development build.
bool needsSelfUpdate(std::string_view currentVersion, const launcherRelease& release);
// The first file of that name (without regard to case), else the first one of its successor name.
std::optional<launcherFile> fileForName(std::string_view name, const launcherRelease& release);

// --- download and replacement -------------------------------------------------------------------

// Downloads base_url + name to dest and checks size and SHA-256; on every failure dest is removed.
base::Status downloadLauncherFile(const launcherFile& file, const std::string& dest, const launcherRelease& release,
                                  const std::shared_ptr<net::proxyTroubleNote>& trouble = nullptr);
// The rename protocol: current -> current.old, next -> current, and back on failure.
base::Status replaceLauncher(const std::string& current, const std::string& next);
// replaceLauncher, after checking that the downloaded file still exists. When the rename fails for
// lack of rights, an elevated "install-self" copies the downloaded file in: the elevated program is
// the installed launcher itself (a file in a folder that needs administrator rights, which is why
// the rename failed). It is handed the release document as fetched (written beside the download,
// releaseDocumentPath, and removed again afterwards) and checks the file against its signature
// itself; the entry's size and SHA-256 go along only as a hint. The downloaded file is held open,
// sharing only reading, from its check against the signed entry until the child has ended.
base::Status replaceLauncherPossiblyElevated(const std::string& current, const std::string& downloaded,
                                             const launcherFile& file, const launcherRelease& release,
                                             const model::launcherEnv& env);

// --- the self-update proper ----------------------------------------------------------------------

struct selfUpdateResult {
  bool replaced = false;
  std::string newVersion;
};

// Fetches the document of env.launcherInfoURL and applies it to the installed launcher (the running
// executable when installedPath is blank). Nothing happens without a document address or in a
// restart child whose restart guard holds.
base::Result<selfUpdateResult> runSelfUpdate(const std::string& installedPath, const model::launcherEnv& env,
                                             const std::shared_ptr<net::proxyTroubleNote>& trouble = nullptr);
// The steps after the fetch: version comparison, download into the data root, replacement. The
// downloaded file never survives the call.
base::Result<selfUpdateResult> applyLauncherRelease(const std::string& currentLauncher, const launcherRelease& release,
                                                    const model::launcherEnv& env,
                                                    const std::shared_ptr<net::proxyTroubleNote>& trouble = nullptr);
// Whether a newer launcher release exists; lifts the restart guard and records a failed fetch.
bool selfUpdateAvailable(const model::launcherEnv& env);

// The window footer with the launcher version.
std::string launcherFooterText();

}  // namespace selfmaint
