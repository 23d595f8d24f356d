/*
 * Brings a newer launcher from a signed release document to its place on disk. The document is
 * fetched and parsed into a launcherRelease, and its signature is checked as part of parsing, so
 * the later steps expect a release that came from parseLauncherRelease. From there the running
 * version is compared, the entry for the launcher's own name is picked, and its file is downloaded
 * into the data root and renamed into place. When that rename lacks rights, an elevated child gets
 * the document's raw text, which the release carries beside its decoded fields.
 */
#include "selfmaint/release.h"

#include <chrono>
#include <vector>

#include "base/console.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/handoff.h"
#include "model/env.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"
#include "model/version.h"
#include "i18n/catalog.h"
#include "relsign/relsign.h"
#include "selfmaint/elevation.h"
#include "selfmaint/localdumps.h"
#include "selfmaint/paths.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/selfupdate.h"

namespace selfmaint {

namespace {

using namespace std::chrono_literals;

// Added to the steady clock when a request is built, so a change of the system time does not move
// it. The launcher download gets the same limit as the small document.
constexpr auto kRequestDeadline = 10s;
constexpr const char* kSubject = "сведения о загрузчике";
constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kOwnPrefix = "zel27-launcher";
constexpr std::string_view kSuccessorPrefix = "zel2-launcher";

// Removes one trailing ".new", matched with regard to case. The result is a view into the caller's
// string and must not outlive it.
std::string_view dropNewSuffix(std::string_view s) {
  if (s.ends_with(kNewSuffix)) s.remove_suffix(kNewSuffix.size());
  return s;
}

// Stem and extension ("." included) of a name; the extension starts at the last dot after the last
// separator.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  size_t sep = name.find_last_of("\\/");
  size_t dot = name.rfind('.');
  // A dot inside a directory name is no extension: in "a.b\launcher" the dot is at 1 and the
  // separator at 3, so the whole name is the stem and the extension is empty.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The replacement failed and the rename back failed too: the text tells the user which file to
// rename. It matches errLauncherLost and wraps the replacement's error.
base::Error launcherLostError(const std::string& backupPath, const std::string& expectedPath,
                              const base::Error& replaceErr, const base::Error& restoreErr) {
  std::string text = fmt::format(
      "загрузчик остался без рабочего файла: новый не встал на место ({}), прежний не вернулся ({}). Сохранённая "
      "копия: {}. Её нужно переименовать в {} — после этого загрузчик заработает снова.",
      replaceErr.message(), restoreErr.message(), backupPath, expectedPath);
  // The sentinel and the replacement's error become causes, so both can be matched; the restore
  // error is kept in the text alone.
  return base::Error::withCauses(std::move(text), {base::Error(errLauncherLost), replaceErr});
}

}  // namespace

// --- file names ----------------------------------------------------------------------------------

std::string installedLauncherFileName(std::string_view name) {
  // The suffix can stand on either side of the extension, so it is dropped twice.
  // "zel27-launcher.exe.new" loses it here, before the split; "zel27-launcher.new.exe" splits into
  // "zel27-launcher.new" and ".exe" and loses it from the stem.
  auto [stem, ext] = splitExtension(dropNewSuffix(name));
  std::string base = model::trimBrowserCopySuffix(std::string(dropNewSuffix(stem)));
  return base + std::string(ext);
}

// Going through the installed name first keeps the suffix from piling up: "zel27-launcher.new.exe"
// gives itself again, not a name with two ".new" parts.
std::string incomingLauncherFileName(std::string_view name) {
  std::string installed = installedLauncherFileName(name);
  auto [stem, ext] = splitExtension(installed);
  return std::string(stem) + std::string(kNewSuffix) + std::string(ext);
}

// Whatever follows the prefix is kept, so " ZEL27-Launcher.EXE " becomes "zel2-launcher.exe".
std::optional<std::string> successorLauncherName(std::string_view name) {
  std::string lower = base::lowerUnicode(base::trimSpace(name));
  if (!lower.starts_with(kOwnPrefix)) return std::nullopt;
  return std::string(kSuccessorPrefix) + lower.substr(kOwnPrefix.size());
}

// --- the document --------------------------------------------------------------------------------

base::Status validateLauncherBaseURL(std::string_view baseURL) {
  std::string trimmed = base::trimmed(baseURL);
  if (trimmed.empty()) return base::Error("в сведениях о загрузчике нет адреса файлов");
  auto url = net::parseURL(trimmed);
  if (!url) return base::errorf("адрес файлов загрузчика неразборчив: {}", url.error());
  // parseURL keeps the scheme in lower case; a relative address has none.
  if (url->scheme != "https") return base::errorf("адрес файлов загрузчика должен быть https, получен {}", base::quote(trimmed));
  return {};
}

base::Status verifyLauncherRelease(const launcherRelease& release) {
  // A blank signature must be refused here, not only by the verification: Verify alone accepts it.
  if (auto missing = relsign::Missing(kSubject, release.signature); !missing) return missing.error();
  // The signed payload is built from the version and each entry's name, SHA-256 and size, in
  // document order. The base address is not part of it: a download is bound to the release by its
  // signed hash, not by where it came from.
  std::vector<relsign::FileFields> files;
  for (const auto& f : release.files) files.push_back({f.name, f.sha256, f.size});
  std::string payload = relsign::LauncherPayload(release.version, files);
  auto s = relsign::RequireAndVerify(relsign::releaseTrustedKeys(), kSubject, payload, release.signature);
  if (!s) return base::errorf("сведения о загрузчике {}: {}", release.version, s.error());
  return {};
}

// The structural checks run first and give specific messages; the signature comes last. The raw
// text is stored after all of them, so a document set here belongs to a release that passed.
base::Result<launcherRelease> parseLauncherRelease(std::string_view body) {
  launcherRelease r = TRY(base::json::fromText<launcherRelease>(body));
  // The field starts at 0, so a record left at that default is refused like an unknown format.
  if (r.schema_version != 1) {
    return base::errorf("сведения о загрузчике версии формата {}, поддерживается {}", r.schema_version, 1);
  }
  if (base::isBlank(r.version)) return base::Error("в сведениях о загрузчике нет версии");
  if (r.files.empty()) return base::Error("в сведениях о загрузчике нет ни одного файла");
  TRY(validateLauncherBaseURL(r.base_url));
  TRY(verifyLauncherRelease(r));
  r.document = std::string(body);
  return r;
}

base::Result<launcherRelease> fetchLauncherRelease(const std::string& url,
                                                   const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  net::httpRequest request;
  request.url = url;
  request.proxyTrouble = trouble;
  // A cached older document would hide a new release, so caches are told not to answer from their
  // copy.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  auto response = TRY(net::sharedHTTPClient().send(request));
  if (response.statusCode() != 200) return base::errorf("сведения о загрузчике: ответ {}", response.status());
  // A longer body is cut here and then fails to decode.
  std::string body = TRY(response.readPrefix(kLauncherReleaseLimit));
  response.close();
  return parseLauncherRelease(body);
}

bool needsSelfUpdate(std::string_view currentVersion, const launcherRelease& release) {
  std::string current = base::trimmed(currentVersion);
  // These builds leave before the comparison, which would otherwise weigh their version against
  // the release like a real one.
  if (current.empty() || current == "0.0.0-dev") return false;
  // Strictly greater: a release equal to the running version compares as 0 and brings no update.
  return model::compareVersions(release.version, current) > 0;
}

std::optional<launcherFile> fileForName(std::string_view name, const launcherRelease& release) {
  auto find = [&](std::string_view wanted) -> std::optional<launcherFile> {
    for (const auto& f : release.files) {
      if (base::lowerUnicode(f.name) == base::lowerUnicode(wanted)) return f;
    }
    return std::nullopt;
  };
  // The whole list is searched for the own name before the successor is tried, so the order of the
  // two in the document does not matter. A release that lists just "zel2-launcher.exe" still
  // serves a launcher named "zel27-launcher.exe".
  if (auto f = find(name)) return f;
  if (auto successor = successorLauncherName(name)) return find(*successor);
  return std::nullopt;
}

// --- download and replacement -------------------------------------------------------------------

base::Status downloadLauncherFile(const launcherFile& file, const std::string& dest, const launcherRelease& release,
                                  const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  net::httpRequest request;
  // The two parts are joined as they are, so base_url has to bring its own closing slash.
  request.url = release.base_url + file.name;
  request.proxyTrouble = trouble;
  request.deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  auto response = TRY(net::sharedHTTPClient().send(request));
  if (response.statusCode() != 200) return base::errorf("загрузчик {}: ответ {}", file.name, response.status());

  // For failures after dest was created. The file must be closed by then, because Windows does not
  // normally delete a file that is still open for writing.
  auto fail = [&](base::Error err) -> base::Status {
    (void)base::fs::removeFile(dest);
    return err;
  };
  int64_t written = 0;
  {
    auto out = base::fs::File::create(dest);
    if (!out) return out.error();
    auto copied = response.readChunks([&](std::string_view chunk) -> base::Status {
      written += static_cast<int64_t>(chunk.size());
      return out->write(chunk);
    });
    // Both ends are closed before either result is looked at, so the removal in fail and the
    // hashing below find dest closed. Closing can fail on its own and then counts as a failed
    // download.
    response.close();
    auto closed = out->close();
    if (!copied) return fail(copied.error());
    if (!closed) return fail(closed.error());
  }
  // A cheap check ahead of the hash. An entry with size 0 skips it and rests on the SHA-256 alone.
  if (file.size > 0 && file.size != written) {
    return fail(base::errorf("размер скачанного загрузчика не совпал: ожидался {}, получено {}", file.size, written));
  }
  // Hashed from the disk rather than from the chunks, so the check covers what was really stored.
  auto digest = base::hashFile(dest);
  if (!digest) return fail(digest.error());
  // The document may spell the digits in capitals; just that side is lowered, which relies on
  // hashFile giving lower case.
  if (base::asciiLower(file.sha256) != *digest) {
    return fail(base::errorf("хеш скачанного загрузчика не совпал: ожидался {}, получен {}", file.sha256, *digest));
  }
  return {};
}

base::Status replaceLauncher(const std::string& current, const std::string& next) {
  const std::string backup = current + ".old";
  (void)base::fs::removeFile(backup);
  // Windows lets a running program be renamed but not overwritten, hence two renames. Between them
  // no file stands at current, so every failure below has to try to bring the old one back.
  if (auto s = base::fs::rename(current, backup, base::fs::Replace::yes); !s) {
    return base::errorf("прежний загрузчик не переименовался: {}", s.error());
  }
  auto placed = base::fs::rename(next, current, base::fs::Replace::yes);
  if (placed) return {};
  auto back = base::fs::rename(backup, current, base::fs::Replace::yes);
  if (back) return base::errorf("новый загрузчик не встал на место: {}", placed.error());
  // The rename back failed, but a copy may still work. If it does, the launcher is usable again
  // and the failure is an ordinary one; errLauncherLost is left for the case where the copy fails
  // too.
  if (copyFile(backup, current, 0755)) return base::errorf("новый загрузчик не встал на место: {}", placed.error());
  return launcherLostError(backup, current, placed.error(), back.error());
}

base::Status replaceLauncherPossiblyElevated(const std::string& current, const std::string& downloaded,
                                             const launcherFile& file, const launcherRelease& release,
                                             const model::launcherEnv& env) {
  // Checked before anything moves, so a vanished download gets its own error and the installed
  // launcher is not moved aside for nothing.
  if (auto st = base::fs::stat(downloaded); !st) {
    return base::errorf("{}: {}", errUpdateFileRemoved, base::winpath::dir(downloaded));
  }
  auto replaced = replaceLauncher(current, downloaded);
  if (replaced || !needsElevation(replaced.error())) return replaced;
  // The launcher directory needs administrator rights. The downloaded file lies in a folder the user
  // can write, so it is neither what runs elevated nor trusted by path: held from here on and checked
  // once more against the signed entry. The child believes none of this: it gets the signed document
  // and checks the held file against it itself, and leaves the text of a failure beside the file.
  auto held = base::fs::File::holdRead(downloaded);
  if (!held) return base::errorf("{}: {}", errUpdateFileRemoved, held.error());
  const launcherDigest seen = TRY(hashOpenFile(*held));
  // The sign is tested before the cast: a size of -1 would otherwise become a huge unsigned number
  // and never match.
  const bool sizeOK = file.size <= 0 || static_cast<uint64_t>(file.size) == seen.size;
  if (!sizeOK || base::asciiLower(file.sha256) != seen.sha256) {
    return base::errorf("хеш скачанного загрузчика не совпал: ожидался {}, получен {}", file.sha256, seen.sha256);
  }
  // A release that was not made by parseLauncherRelease may have no text. The child could not
  // verify anything then, so the call ends before asking for elevation.
  if (release.document.empty()) return base::errorf("сведения о загрузчике {}: нет их текста для проверки", release.version);
  const std::string document = releaseDocumentPath(downloaded);
  TRY(base::fs::writeFileAtomic(document, release.document));
  auto args = withWERLocalDumps(selfInstallCommandFrom(env.launcherRoot(), downloaded, document, seen), env);
  auto elevated = runElevatedWithRetry(current, args);
  (void)held->close();
  (void)base::fs::removeFile(document);
  // Read whatever the outcome, because reading also deletes the file, and a child that installed
  // successfully may still have left a notice about dump settings.
  const std::string notice = readElevatedFailure(downloaded);
  if (elevated) return {};
  if (notice.empty()) return elevated.error();
  return base::errorf("{}: {}", elevated.error(), notice);
}

// --- the self-update proper ----------------------------------------------------------------------

base::Result<selfUpdateResult> runSelfUpdate(const std::string& installedPath, const model::launcherEnv& env,
                                             const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  if (env.launcherInfoURL.empty()) return selfUpdateResult{};
  // Keeps a restarted launcher from updating again. Without it, a new file that still reported an
  // older version than the release would be replaced and restarted over and over.
  if (engine::selfUpdateAlreadyDone()) return selfUpdateResult{};
  std::string current = base::trimmed(installedPath);
  if (current.empty()) current = TRY(base::executablePath());
  launcherRelease release = TRY(fetchLauncherRelease(env.launcherInfoURL, trouble));
  return applyLauncherRelease(current, release, env, trouble);
}

base::Result<selfUpdateResult> applyLauncherRelease(const std::string& currentLauncher, const launcherRelease& release,
                                                    const model::launcherEnv& env,
                                                    const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  // The version compared is that of the running program, not of the file at currentLauncher.
  if (!needsSelfUpdate(model::launcherBuildVersion(), release)) return selfUpdateResult{};
  const std::string ownName = base::winpath::base(currentLauncher);
  // The cleaned name is for the lookup; the replacement still goes to the path as given. A
  // launcher kept as "zel27-launcher (2).exe" is looked up as "zel27-launcher.exe" and replaced
  // under its own name.
  const std::string name = installedLauncherFileName(ownName);
  auto file = fileForName(name, release);
  if (!file) return base::errorf("в выпуске {} нет файла {}", release.version, name);

  const std::string downloaded = base::winpath::join({env.rootDir, incomingLauncherFileName(ownName)});
  TRY(downloadLauncherFile(*file, downloaded, release, trouble));
  // The result is kept rather than returned at once, so the removal below runs either way. After a
  // plain rename the download is already gone; after an elevated copy it is still there.
  auto replaced = replaceLauncherPossiblyElevated(currentLauncher, downloaded, *file, release, env);
  (void)base::fs::removeFile(downloaded);
  if (!replaced) return replaced.error();
  return selfUpdateResult{true, release.version};
}

bool selfUpdateAvailable(const model::launcherEnv& env) {
  if (env.launcherInfoURL.empty()) return false;
  // Done before the fetch, so it takes effect even when the fetch fails.
  engine::liftSelfUpdateRestartGuard();
  auto release = fetchLauncherRelease(env.launcherInfoURL);
  // The caller gets false both for a failed fetch and for no newer release; the log alone tells
  // them apart.
  if (!release) {
    logSelfUpdateFailure(release.error(), env);
    return false;
  }
  return needsSelfUpdate(model::launcherBuildVersion(), *release);
}

std::string launcherFooterText() {
  if (model::isDevelopmentBuild()) return i18n::T("window.footer.dev");
  return i18n::T("window.footer", i18n::Args{{"version", model::launcherBuildVersion()}});
}

}  // namespace selfmaint
