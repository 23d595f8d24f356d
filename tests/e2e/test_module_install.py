"""Installed content through the real executable against the test release server: "install-module"
into the active version (downloads, files, state, games.json and the registry read back with
`wine reg query`), the selection commands "modules-status" and "select-modules", and the language
selection "select-languages".

The tests touching the client's registry keys delete them first; they run one after another."""

from __future__ import annotations

import json

import pytest

from conftest import noise
from support.installed_release import install_release
from support.release_server import Status

CLIENT_KEY = "SOFTWARE\\Dunmere\\Zel2.live\\client"  # the prod environment's client key


class Release:
    """Version 1.0.0 installed with its core only; the release also offers chess (which needs the
    board module), the board, a chess bot (which needs chess) and German."""

    def __init__(self, launcher, builder, server):
        self.launcher, self.server = launcher, server
        core = builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ core"})
        self.inst = install_release(launcher.root, builder.write(server.url), "1.0.0")
        self.packages = {"core-shell": core}
        for p in (
            builder.add_package("1.0.0", "chess", {"ZELChessDll.gm": b"chess", "Data/openings.dat": noise(40000, 1)},
                                optional=True, dependencies=["board"]),
            builder.add_package("1.0.0", "board", {"Data/board.dat": b"wood"}, optional=True),
            builder.add_package("1.0.0", "bot-chess-corvane", {"CPM/CorvaneBot/CorvaneBot.chcpm": b"bot"},
                                optional=True, dependencies=["chess"]),
            builder.add_package("1.0.0", "lang-de", {"Tags/de/shell.json": b"{}"}, optional=True),
        ):
            self.packages[p.module_id] = p
        self.release = builder.write(server.url)
        # The installed version's own copy of its release, as staging leaves it.
        (self.inst.version_dir / "manifest.json").write_bytes(self.release.data)

    def run(self, *args):
        return self.launcher.run("-manifest-url", self.release.url, *args)

    def path(self, module: str) -> str:
        return "/packages/" + self.packages[module].filename

    def package_requests(self) -> int:
        return sum(1 for r in self.server.requests() if r.path.startswith("/packages/"))


@pytest.fixture
def rel(launcher, release_builder, release_server):
    launcher.reg_delete(CLIENT_KEY)
    yield Release(launcher, release_builder, release_server)
    launcher.reg_delete(CLIENT_KEY)


def games(launcher) -> list:
    return json.loads((launcher.root / "versions" / "1.0.0" / "games.json").read_text("utf-8"))["games"]


# --- install-module --------------------------------------------------------------------------------


def test_installs_a_game_with_its_dependency_and_registers_it(rel, launcher):
    run = rel.run("-room-type", "8", "install-module")
    assert run.code == 0, run.stderr
    download, result = run.documents()
    assert download["verified_count"] == 2 and download["failed_count"] == 0
    chess, board = rel.packages["chess"], rel.packages["board"]
    assert {k: v for k, v in result.items() if k not in ("registered_entries", "installed_games")} == {
        "room_type": 8,
        "module_id": "chess",
        "version": "1.0.0",
        "already_installed": False,
        "planned_bytes": chess.size + board.size,
        "modules": ["board", "chess"],
        "staged_files": 3,
        "state_path": launcher.root_win + "\\state\\state.json",
    }
    assert result["registered_entries"] >= 1 and result["installed_games"] == 1

    vdir = rel.inst.version_dir
    for p in (chess, board):
        for name, data in p.files:
            assert (vdir / name).read_bytes() == data
    state = launcher.state()
    assert state["modules"]["installed"] == {"core-shell": "1.0.0", "chess": "1.0.0", "board": "1.0.0"}
    assert "incomplete" not in state["modules"]
    assert state["modules"]["selected"] == ["board", "chess", "core-shell"]
    assert [g["key"] for g in games(launcher)] == ["chess"]
    assert "RoomType" in launcher.reg_query(CLIENT_KEY + "\\chess")
    inventory = json.loads((vdir / "files.json").read_text("utf-8"))
    assert {f["path"]: f["module_id"] for f in inventory["files"]} == {
        "zelshell.exe": "core-shell", "ZELChessDll.gm": "chess", "Data/openings.dat": "chess",
        "Data/board.dat": "board"}

    # Once it is there, asking again downloads nothing and registers again.
    launcher.reg_delete(CLIENT_KEY)
    before = rel.package_requests()
    again = rel.run("-room-type", "8", "install-module")
    assert again.code == 0, again.stderr
    [doc] = again.documents()
    assert doc["already_installed"] is True and doc["planned_bytes"] == 0 and doc["modules"] == []
    assert doc["staged_files"] == 0
    assert rel.package_requests() == before
    assert "RoomType" in launcher.reg_query(CLIENT_KEY + "\\chess")


def test_a_failed_download_leaves_the_module_unfinished_until_a_later_install(rel, launcher, release_server):
    # As a first installation planned with -target-version leaves it: the running version is the
    # stored target, and it is required. A module's failure is the module's, never the update's.
    stored = launcher.state()
    stored["update_policy"] = {"target_version": "1.0.0", "target_requirement": "required"}
    (launcher.root / "state" / "state.json").write_text(json.dumps(stored, indent=2) + "\n", "utf-8")
    release_server.set_fault(rel.path("chess"), Status(404))
    run = rel.run("-cp-id", "200504", "install-module")
    assert run.code == 1
    assert run.stderr.startswith("не удалось загрузить chess: "), run.stderr
    state = launcher.state()
    assert not state["update_policy"].get("target_unbuildable"), state["update_policy"]
    assert state["modules"]["incomplete"] == ["bot-chess-corvane"]
    assert {i["module_id"]: i["state"] for i in state["downloads"]["items"]} == {
        "board": "verified", "bot-chess-corvane": "verified", "chess": "failed"}
    assert "bot-chess-corvane" not in state["modules"]["installed"]
    assert not (rel.inst.version_dir / "CPM").exists()  # nothing was laid out

    release_server.clear_fault(rel.path("chess"))
    retry = rel.run("-cp-id", "200504", "install-module")
    assert retry.code == 0, retry.stderr
    download, result = retry.documents()
    # What arrived the first time is taken from the store.
    assert [i["resume_from_bytes"] for i in download["items"] if i["module_id"] != "chess"] == [
        rel.packages["board"].size, rel.packages["bot-chess-corvane"].size]
    assert result["cp_id"] == 200504 and result["module_id"] == "bot-chess-corvane"
    assert result["planned_bytes"] == rel.packages["chess"].size
    state = launcher.state()
    assert "incomplete" not in state["modules"]
    assert state["modules"]["installed"]["bot-chess-corvane"] == "1.0.0"
    assert (rel.inst.version_dir / "CPM" / "CorvaneBot" / "CorvaneBot.chcpm").read_bytes() == b"bot"
    assert "ServerBot" in launcher.reg_query(CLIENT_KEY + "\\CorvaneBot")


@pytest.mark.parametrize(
    "args, error",
    [
        ((), "не назван ни тип комнаты, ни CPID: ставить нечего"),
        (("-cp-id", "999", "-room-type", "8"), "CPID не соответствует ни одному боту: 999"),
        (("-room-type", "99"), "тип комнаты не соответствует ни одной игре: 99"),
        (("-room-type", "3"), "модуля нет в выпуске активной установки: hearts в версии 1.0.0 "
                              "(module hearts is not available in target version 1.0.0)"),
    ],
)
def test_refusals_change_nothing(rel, launcher, args, error):
    ok = rel.run("init")
    assert ok.code == 0, ok.stderr
    before = launcher.state()
    run = rel.run(*args, "install-module")
    assert run.code == 1 and run.stdout == ""
    assert run.stderr.strip() == error
    after = launcher.state()
    assert after["modules"] == before["modules"] and after["downloads"] == before["downloads"]
    assert rel.package_requests() == 0


# --- the selection commands ------------------------------------------------------------------------


def test_modules_status_shows_the_release_rows_and_no_selection(rel, launcher):
    run = rel.run("modules-status")
    assert run.code == 0, run.stderr
    doc = run.json()
    assert list(doc) == ["state_path", "manifest_source", "target_version", "selected_modules", "available"]
    assert doc["manifest_source"] == rel.release.url and doc["target_version"] == "1.0.0"
    assert doc["selected_modules"] is None
    rows = {r["module_id"]: r for r in doc["available"]}
    assert [r["module_id"] for r in doc["available"]] == ["board", "bot-chess-corvane", "chess", "core-shell",
                                                         "lang-de"]
    assert rows["core-shell"] == {"module_id": "core-shell", "package_id": "core-shell-1.0.0", "optional": False,
                                  "selected": False, "installed_version": "1.0.0", "dependencies": None}
    assert rows["bot-chess-corvane"]["dependencies"] == ["chess"]
    assert not any(r["selected"] for r in doc["available"])


def test_select_modules_stores_the_closure(rel, launcher):
    run = rel.run("-selected-modules", " bot-chess-corvane ,,bot-chess-corvane", "select-modules")
    assert run.code == 0, run.stderr
    doc = run.json()
    assert doc["requested_modules"] == ["bot-chess-corvane"]
    assert doc["stored_selected_modules"] == ["board", "bot-chess-corvane", "chess"]
    assert doc["auto_included_dependencies"] == ["board", "chess"]
    assert {r["module_id"]: r["selected"] for r in doc["available"]} == {
        "board": True, "bot-chess-corvane": True, "chess": True, "core-shell": False, "lang-de": False}
    assert launcher.state()["modules"]["selected"] == ["board", "bot-chess-corvane", "chess"]
    assert rel.run("modules-status").json()["selected_modules"] == ["board", "bot-chess-corvane", "chess"]
    assert rel.package_requests() == 0  # a wish only: nothing is downloaded


@pytest.mark.parametrize(
    "args, error",
    [
        ((), "select-modules requires -selected-modules"),
        (("-selected-modules", " , "), "select-modules requires -selected-modules"),
        (("-selected-modules", "chess,ghost"), "module ghost is not available in target version 1.0.0"),
        (("-target-version", "9.9", "-selected-modules", "chess"), "target version 9.9 is absent in manifest"),
    ],
)
def test_select_modules_errors_store_nothing(rel, launcher, args, error):
    assert rel.run("-selected-modules", "chess", "select-modules").code == 0
    run = rel.run(*args, "select-modules")
    assert run.code == 1 and run.stdout == ""
    assert run.stderr.strip() == error
    assert launcher.state()["modules"]["selected"] == ["board", "chess"]


# --- select-languages ------------------------------------------------------------------------------


def test_select_languages_stores_a_wish_that_the_next_install_carries(rel, launcher):
    empty = rel.run("-languages=", "select-languages")
    assert empty.code == 0, empty.stderr
    doc = empty.json()
    assert list(doc) == ["state_path", "system_language", "requested_languages", "stored_languages",
                         "effective_languages"]
    system = doc["system_language"]
    assert doc["requested_languages"] is None and doc["stored_languages"] == []
    assert doc["effective_languages"] == sorted({"en", system} - {""})
    assert "languages" not in launcher.state()["modules"]

    run = rel.run("-languages", " DE,ru,de ", "select-languages")
    assert run.code == 0, run.stderr
    doc = run.json()
    assert doc["requested_languages"] == ["DE", "ru", "de"]
    assert doc["stored_languages"] == ["de", "ru"]
    assert doc["effective_languages"] == sorted({"de", "en", "ru", system} - {""})
    assert launcher.state()["modules"]["languages"] == ["de", "ru"]
    assert rel.package_requests() == 0

    # The release offers German: installing a game brings the wanted language along.
    install = rel.run("-room-type", "8", "install-module")
    assert install.code == 0, install.stderr
    assert install.documents()[-1]["modules"] == ["board", "chess", "lang-de"]
    assert (rel.inst.version_dir / "Tags" / "de" / "shell.json").read_bytes() == b"{}"
    assert launcher.state()["modules"]["installed"]["lang-de"] == "1.0.0"


@pytest.mark.parametrize(
    "args, error",
    [
        ((), "select-languages требует -languages (пустое значение означает «только обязательные»)"),
        (("-languages", "de,el"), "неизвестный язык \"el\": допустимы bg, de, en, es, fr, gr, it, nl, pt, ru, tr"),
    ],
)
def test_select_languages_errors_store_nothing(rel, launcher, args, error):
    assert rel.run("-languages", "fr", "select-languages").code == 0
    run = rel.run(*args, "select-languages")
    assert run.code == 1 and run.stdout == ""
    assert run.stderr.strip() == error
    assert launcher.state()["modules"]["languages"] == ["fr"]
