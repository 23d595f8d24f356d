// archive: package archives, their description "package.json", install roots and safe
// extraction.
//
// A package is a ZIP archive (archive/zip.h) that describes itself in its entry "package.json". Staging,
// module install, repair and the inventories read that description here, map its install root to a
// directory, and extract the described files, checking each against its described size and SHA-256.
// The digests are taken from the bytes while they are written, so nothing is read back. `safeJoin` is
// the only way an untrusted relative path becomes a path on disk.
//
// Errors: base::Error. A missing description, a count, size or digest mismatch and every damaged
// archive wrap errPackageBroken; file errors keep their Windows code (a full disk stays a full disk).
// Threads: any; one call works on its own archive handle. Extracting a whole package reads ahead on
// a worker thread of its own (inflating and hashing while the calling thread writes the files); the
// worker ends before the call returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "archive/zip.h"

namespace archive {

// One file of a package description.
struct packageMetadataFile {
  std::string source_path;
  std::string target_path;  // relative to the install root; also the name of its archive entry
  int64_t size = 0;         // below 1: not compared
  std::string sha256;       // empty: not compared; compared without regard to case
  std::string target_prefix;
  template <class V>
  void fields(V& v) {
    v("source_path", source_path);
    v("target_path", target_path);
    v("size", size);
    v("sha256", sha256);
    v("target_prefix", target_prefix);
  }
};

// The content of a package's "package.json".
struct packageMetadata {
  int64_t schema_version = 0;
  std::string package_id;
  std::string module_id;
  std::string version;
  std::string package_type;
  std::string install_root;  // "" or "version": the version directory; "shared": the data root
  base::List<std::string> dependencies;
  base::List<packageMetadataFile> files;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("package_id", package_id);
    v("module_id", module_id);
    v("version", version);
    v("package_type", package_type);
    v("install_root", install_root);
    v("dependencies", dependencies);
    v("files", files);
  }
};

// A file as an extraction wrote it: its path on disk, and its size and lower-case SHA-256 counted
// from the bytes while they were written (sha256 empty when not asked for).
struct extractedFile {
  std::string target_path;
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

enum class Digest { compute, skip };

// The first "package.json" entry of the archive, decoded leniently (its first JSON value).
base::Result<packageMetadata> extractPackageMetadata(std::string_view archivePath);

// A version names its directory under "versions" only as one plain name
// (base::winpath::isPlainFileName); otherwise "версия %q не годится как имя папки: ...".
base::Status checkVersionDirName(std::string_view version);
// The directory of an install root: "" and "version" give <dataRoot>\versions\<version> (the version
// must pass checkVersionDirName), "shared" the data root; anything else is "unsupported install_root
// %q".
base::Result<std::string> resolveInstallRootPath(std::string_view dataRoot, std::string_view version,
                                                 std::string_view installRoot);
// A package whose install root is the data root may not write the launcher's own entries there (the
// state, the package store, the versions, the logs and dump folders, the install id file, the
// launcher's executables, or a short name that may stand for one): the first described target that
// would fails the package as broken (errPackageBroken), before anything is extracted.
base::Status checkSharedTargets(std::string_view packageID, const packageMetadata& metadata);

// Extracts every described file of the archive into destination and checks each one against the
// description; returns the number of files (distinct described targets) extracted. A failure part way
// leaves the files written so far.
base::Result<int64_t> extractAndValidatePackage(std::string_view archivePath, std::string_view destination,
                                                const packageMetadata& metadata);
// The same, returning each described file as written, in description order.
base::Result<std::vector<extractedFile>> extractAndValidatePackageFiles(std::string_view archivePath,
                                                                        std::string_view destination,
                                                                        const packageMetadata& metadata);

// Writes one archive entry to safeJoin(destination, targetPath), creating its directories and
// replacing an existing file. A described size of 1 or more caps the content: an entry that declares
// more is refused before anything is written.
base::Result<extractedFile> extractZipFile(std::string_view destination, zip::Archive& archive,
                                           const zip::Entry& entry, std::string_view targetPath,
                                           int64_t describedSize = 0, Digest digest = Digest::compute);

// root joined with an untrusted relative path, refusing every form that could leave the root or
// name another file than the one it spells: empty, absolute, rooted ("\x"), drive-relative ("C:x"),
// UNC and device ("\\?\", "\\.\") paths, ".." after cleaning, a colon in a component (alternate data
// streams), NUL characters, reserved device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and LPT
// with a superscript digit; also with an extension) and components ending in a dot or a space.
base::Result<std::string> safeJoin(std::string_view root, std::string_view relative);

}  // namespace archive
