"""Start-up through the real executable: options, exit codes, environments, directories, "init"."""

from __future__ import annotations

import json
import re
import shutil

import pytest

from conftest import host_path, wine_path

LAUNCHER_KEY = "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\"


@pytest.mark.parametrize(
    "args, code, stderr",
    [
        (["-bogus"], 2, "flag provided but not defined: -bogus"),
        (["-throttle-kbps", "x", "init"], 2, 'invalid value "x" for flag -throttle-kbps: parse error'),
        (["-h"], 0, "Usage of zel27-launcher.exe:"),
        (["-help"], 0, "-remind-hours int"),
        (["frobnicate"], 1, 'unknown command "frobnicate"'),
        (["-autostart", "false", "ui"], 1, 'unknown command "false"'),
        (["-env", "staging", "init"], 1, 'неизвестный стенд "staging": допустимы prod и beta'),
        (["-env", "BETA", "init"], 1, 'неизвестный стенд "BETA": допустимы prod и beta'),
    ],
)
def test_exit_codes(launcher, args, code, stderr):
    r = launcher.run(*args)
    assert r.code == code, r.stderr
    assert stderr in r.stderr
    assert r.stdout == ""


def reg_install_id(launcher, env: str) -> str:
    out = launcher.reg_query(LAUNCHER_KEY + env, "InstallID")
    m = re.search(r"InstallID\s+REG_SZ\s+(\S+)", out)
    return m.group(1) if m else ""


@pytest.mark.parametrize(
    "args, code",
    [
        (["frobnicate"], 1),
        (["UPDATE"], 1),  # words are compared exactly
        (["rollback "], 1),
        (["help"], 1),
        (["-manifest-url", "http://127.0.0.1:1/manifest.json", "modules-status"], 1),  # no manifest to be had
        (["-manifest-url", "<release>", "modules-status"], 0),
        (["status"], 0),
        (["-manifest-url", "<release>", "policy-status"], 0),
    ],
    ids=["unknown", "other case", "trailing blank", "help", "modules-status failing", "modules-status", "status",
         "policy-status"],
)
def test_unknown_words_and_reading_commands_create_nothing(launcher, release_builder, release_server, args, code):
    release_builder.add_package("1.0", "core-shell", {"zelshell.exe": b"MZ"})
    release_builder.add_package("1.0", "chess", {"ZELChessDll.gm": b"chess"}, optional=True)
    url = release_builder.write(release_server.url).url
    launcher.reg_delete(LAUNCHER_KEY + "prod")
    r = launcher.run(*[url if a == "<release>" else a for a in args], timeout=120)
    assert r.code == code, r.stderr
    if code == 0:
        doc = r.json()
        if args[-1] == "modules-status":
            assert doc["target_version"] == "1.0"
            assert [m["module_id"] for m in doc["available"]] == ["chess", "core-shell"]
        elif args[-1] == "status":
            assert doc["active_version"] == "" and doc["raw_state"]["launcher"]["install_id"] == ""
        else:
            assert doc["manifest_source"] == url, doc
    else:
        assert r.stdout == ""
    assert list(launcher.root.iterdir()) == []
    assert reg_install_id(launcher, "prod") == ""


def test_init_prints_the_state_and_its_path(launcher):
    r = launcher.run("init")
    assert r.code == 0, r.stderr
    doc = r.json()
    assert list(doc) == ["state_path", "state"]
    assert doc["state_path"] == launcher.root_win + "\\state\\state.json"
    state = doc["state"]
    assert state == launcher.state()
    assert state["schema_version"] == 1
    assert state["install"]["install_root"] == launcher.root_win
    assert re.fullmatch(r"[0-9a-f]{32}", state["launcher"]["install_id"])
    assert r.stdout.endswith("}\n")


def test_garbled_state_is_set_aside_and_the_run_goes_on(launcher):
    (launcher.root / "state").mkdir()
    (launcher.root / "state" / "state.json").write_text("{garbled", encoding="utf-8")
    r = launcher.run("init")
    assert r.code == 0, r.stderr
    corrupt = list((launcher.root / "state").glob("state.corrupt.*.json"))
    assert len(corrupt) == 1 and re.fullmatch(r"state\.corrupt\.\d{8}T\d{6}Z\.json", corrupt[0].name)
    assert corrupt[0].read_text(encoding="utf-8") == "{garbled"


def test_schema_version_2_fails_and_leaves_the_file(launcher):
    (launcher.root / "state").mkdir()
    body = '{"schema_version": 2, "product": "x"}'
    (launcher.root / "state" / "state.json").write_text(body, encoding="utf-8")
    r = launcher.run("init")
    assert r.code == 1
    assert r.stderr == "unsupported state schema_version 2\n"
    assert (launcher.root / "state" / "state.json").read_text(encoding="utf-8") == body


def test_install_id_agrees_in_file_state_and_registry(launcher):
    launcher.reg_delete(LAUNCHER_KEY + "prod")
    r = launcher.run("init")
    assert r.code == 0, r.stderr
    state_id = launcher.state()["launcher"]["install_id"]
    file_id = json.loads((launcher.root / "install-id.json").read_text(encoding="utf-8"))["install_id"]
    assert state_id == file_id == reg_install_id(launcher, "prod")
    # the state file is lost: the next run restores the id from the file
    (launcher.root / "state" / "state.json").unlink()
    assert launcher.run("init").code == 0
    assert launcher.state()["launcher"]["install_id"] == file_id


def test_environment_from_the_executable_name_and_option(launcher):
    launcher.reg_delete(LAUNCHER_KEY + "beta")
    beta_exe = launcher.copy_as("zel27-launcher-beta (3).exe")
    r = launcher.run("init", exe=beta_exe)
    assert r.code == 0, r.stderr
    assert reg_install_id(launcher, "beta") == launcher.state()["launcher"]["install_id"]
    # -env=prod on the beta-named copy runs prod
    other = launcher.root.parent / "prod-root"
    other.mkdir()
    launcher.reg_delete(LAUNCHER_KEY + "prod")
    r = launcher.run("-root", wine_path(other), "-env=prod", "init", root=False, exe=beta_exe)
    assert r.code == 0, r.stderr
    assert reg_install_id(launcher, "prod") == json.loads((other / "install-id.json").read_text())["install_id"]
    # blanks around the option's value are trimmed
    third = launcher.root.parent / "beta-root"
    third.mkdir()
    r = launcher.run("-root", wine_path(third), "-env", " beta ", "init", root=False)
    assert r.code == 0, r.stderr
    assert reg_install_id(launcher, "beta") == json.loads((third / "install-id.json").read_text())["install_id"]


def test_default_directories_are_under_local_app_data(launcher):
    # Wine fills LocalAppData from the prefix's user profile, so the default root lives in the prefix.
    r = launcher.run("init", root=False)
    assert r.code == 0, r.stderr
    prod = r.json()["state_path"]
    assert prod.endswith("\\AppData\\Local\\Dunmere\\zel-28\\state\\state.json"), prod
    beta = launcher.copy_as("zel27-launcher-beta.exe")
    r = launcher.run("init", root=False, exe=beta)
    assert r.json()["state_path"] == prod.replace("\\zel-28\\", "\\zel-28-beta\\")
    dunmere = host_path(prod.split("\\zel-28\\")[0])
    for env in ("zel-28", "zel-28-beta"):
        shutil.rmtree(dunmere / env, ignore_errors=True)


def test_options_after_the_command_word_are_not_parsed(launcher):
    r = launcher.run("init", "-env", "staging")
    assert r.code == 0, r.stderr
