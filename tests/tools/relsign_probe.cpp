// relsign_probe: builds signed payloads and checks signatures with the launcher's own code, so that
// the end-to-end tests can compare it with the independent Python builder.
//
// Standard input: a JSON array of cases. Every text field is a JSON string or {"b64": "..."} for
// exact bytes.
//   {"kind": "package", "package_id", "module_id", "version", "filename", "sha256", "size",
//    "signature", "what", "trusted": "builtin" (default) | [key texts]}
//   {"kind": "manifest", "channel", "sequence", "expires_at", "minimum_allowed_version",
//    "recommended_version", "default_version_choice", "versions": [[version, status], ...], ...}
//   {"kind": "launcher", "version", "files": [[name, sha256, size], ...], ...}
// "builtin" means the build's trusted list for the kind (decision keys for "manifest", release keys
// otherwise).
// Standard output: one JSON array, one entry per case:
//   {"payload_b64", "verify": error text or "", "verify_bad", "verify_unsigned",
//    "require": error text or "", "require_bad", "require_unsigned"}
#include <windows.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "relsign/relsign.h"
#include "base/json_tree.h"

namespace {

std::string readStdin() {
  std::string data;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

std::string text(const nlohmann::json& v) {
  if (v.is_object()) return base::base64Decode(v.value("b64", "")).value_or("");
  if (v.is_string()) return v.get<std::string>();
  return "";
}
std::string field(const nlohmann::json& c, const char* key) { return c.contains(key) ? text(c[key]) : std::string(); }

void check(base::JSON& out, const char* key, const base::Status& st) {
  out[key] = st ? std::string() : st.error().message();
  out[std::string(key) + "_bad"] = !st && base::is(st.error(), relsign::ErrBadSignature);
  out[std::string(key) + "_unsigned"] = !st && base::is(st.error(), relsign::ErrUnsigned);
}

base::JSON runCase(const nlohmann::json& c) {
  const std::string kind = c.value("kind", "");
  std::string payload;
  if (kind == "package") {
    payload = relsign::PackagePayload(field(c, "package_id"), field(c, "module_id"), field(c, "version"), field(c, "filename"),
                                      field(c, "sha256"), c.value("size", int64_t{0}));
  } else if (kind == "manifest") {
    std::vector<relsign::ManifestVersionFields> versions;
    for (const auto& v : c.value("versions", nlohmann::json::array())) versions.push_back({text(v[0]), text(v[1])});
    payload = relsign::ManifestPayload(field(c, "channel"), c.value("sequence", int64_t{0}), field(c, "expires_at"),
                                       field(c, "minimum_allowed_version"), field(c, "recommended_version"),
                                       field(c, "default_version_choice"), versions);
  } else {
    std::vector<relsign::FileFields> files;
    for (const auto& f : c.value("files", nlohmann::json::array())) files.push_back({text(f[0]), text(f[1]), f[2].get<int64_t>()});
    payload = relsign::LauncherPayload(field(c, "version"), files);
  }
  std::vector<std::string> trusted;
  if (c.contains("trusted") && c["trusted"].is_array()) {
    for (const auto& k : c["trusted"]) trusted.push_back(k.get<std::string>());
  } else {
    trusted = kind == "manifest" ? relsign::decisionTrustedKeys() : relsign::releaseTrustedKeys();
  }
  const std::string signature = field(c, "signature");
  base::JSON out = base::JSON::object();
  out["payload_b64"] = base::base64Encode(payload);
  check(out, "verify", relsign::Verify(trusted, payload, signature));
  check(out, "require", relsign::RequireAndVerify(trusted, field(c, "what"), payload, signature));
  return out;
}

}  // namespace

int main() {
  auto input = base::json::parse(readStdin());
  if (!input || !input->is_array()) {
    (void)base::writeStderr("relsign_probe: a JSON array of cases expected on standard input\n");
    return 2;
  }
  base::JSON results = base::JSON::array();
  for (const auto& c : *input) results.push_back(runCase(c));
  (void)base::writeStdout(base::json::dump(results, base::json::Style::compact) + "\n");
  return 0;
}
