# The files of the host build, relative to the repository's top. Files that call Windows stay out;
# where a listed file needs a Windows call, src/base/host/ holds its host stand-in.
set(ZEL27_HOST_SOURCES
  src/base/error.cpp
  src/base/json.cpp
  src/base/json_reader.cpp
  src/base/sha256.cpp
  src/base/text.cpp
  src/base/time.cpp
  src/base/winpath.cpp
  src/archive/archive.cpp
  src/model/build_version.cpp
  src/model/cli.cpp
  src/model/failures.cpp
  src/model/manifest_parse.cpp
  src/engine/notify.cpp
  src/model/policy.cpp
  src/net/proxy.cpp
  src/net/url.cpp
  src/model/state_codec.cpp
  src/model/store.cpp
  src/model/telemetry.cpp
  src/model/version.cpp
  src/archive/zip.cpp
  src/relsign/relsign.cpp
  src/agent/protocol.cpp
  src/i18n/catalog.cpp
  src/i18n/texts_bg.cpp
  src/i18n/texts_de.cpp
  src/i18n/texts_en.cpp
  src/i18n/texts_es.cpp
  src/i18n/texts_fr.cpp
  src/i18n/texts_gr.cpp
  src/i18n/texts_it.cpp
  src/i18n/texts_nl.cpp
  src/i18n/texts_pt.cpp
  src/i18n/texts_ru.cpp
  src/i18n/texts_tr.cpp
  src/selfmaint/release.cpp
  src/ui/ico.cpp
  src/base/host/fs.cpp
  src/base/host/platform.cpp
)
# The unit tests of those files that run on the host too. Tests that need Windows stay in the Windows
# build only: whole files that load the state, fetch or touch the registry (fs, state, manifest, policy,
# failures, http, proxy resolver, release) are left out here, single cases inside a
# listed file are marked "#ifdef _WIN32" with the reason.
set(ZEL27_HOST_TESTS
  tests/unit/agent/protocol_test.cpp
  tests/unit/base/error_test.cpp
  tests/unit/base/json_test.cpp
  tests/unit/base/text_test.cpp
  tests/unit/base/time_test.cpp
  tests/unit/base/winpath_test.cpp
  tests/unit/archive/archive_test.cpp
  tests/unit/engine/notify_test.cpp
  tests/unit/model/telemetry_test.cpp
  tests/unit/model/version_test.cpp
  tests/unit/archive/zip_test.cpp
  tests/unit/i18n/catalog_test.cpp
  tests/unit/i18n/texts_test.cpp
  tests/unit/relsign/relsign_test.cpp
)
# tests/fuzz/<name>.cpp, one per entry point that takes outside bytes.
set(ZEL27_FUZZ_TARGETS
  agent_request
  cli
  ico
  json_reader
  launcher_release
  manifest
  package_json
  rfc3339
  safe_join
  state
  version
  zip
)
