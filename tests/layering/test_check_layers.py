"""The layering checker on small trees: fixture/ is shaped like src/ and holds one include that points
across (the engine reaching the window toolkit); the other cases change a copy of it."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import check_layers  # noqa: E402

FIXTURE = os.path.join(HERE, "fixture")
BAD_LINE = '#include "ui/window.h"\n'


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.src = os.path.join(self.tmp, "src")
        shutil.copytree(FIXTURE, self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, rel, text):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def drop_bad_include(self):
        path = os.path.join(self.src, "engine", "update.cpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.write("engine/update.cpp", text.replace(BAD_LINE, ""))

    def test_fixture_fails_on_its_one_bad_include(self):
        self.assertEqual(check_layers.check(FIXTURE), [
            'fixture/engine/update.cpp:7: engine includes "ui/window.h", but LAYERS gives engine no edge to ui'])
        self.assertEqual(check_layers.main(["check_layers.py", FIXTURE]), 1)

    def test_fixture_without_it_passes(self):
        # Own-package, downward and root-level includes ("build_settings.h") are all fine.
        self.drop_bad_include()
        self.assertEqual(check_layers.check(self.src), [])
        self.assertEqual(check_layers.main(["check_layers.py", self.src]), 0)

    def test_another_packages_namespace_may_only_declare_ahead(self):
        # A class of the window toolkit declared ahead, then the engine's own namespace and one nested in it.
        self.drop_bad_include()
        self.write("engine/launch.h", "#pragma once\nnamespace ui {\nclass Window;  // drawn above\n}\n\n"
                   "namespace engine {\nnamespace detail {\nint g();\n}  // namespace detail\n"
                   "}  // namespace engine\n")
        self.assertEqual(check_layers.check(self.src), [])

    def test_faults(self):
        cases = [
            # An include that points up: the base reaching the model.
            ("upward include", "base/text.h", '#pragma once\n#include "model/state.h"\n',
             'src/base/text.h:2: base includes "model/state.h", but LAYERS gives base no edge to model'),
            # Across: two packages on one level, with no edge between them.
            ("include across", "ui/paint.cpp", '#include "engine/update.h"\n',
             'src/ui/paint.cpp:1: ui includes "engine/update.h", but LAYERS gives ui no edge to engine'),
            # A spaced directive is still a directive.
            ("spaced directive", "model/x.cpp", '  #  include "ui/window.h"\n',
             'src/model/x.cpp:1: model includes "ui/window.h", but LAYERS gives model no edge to ui'),
            # An edge to a package listed below would close a cycle.
            ("edge upward in LAYERS", "LAYERS", "base: model\nmodel: base\nengine: base model\nui: base model\n",
             "src/LAYERS:1: base uses model, which is not listed above it"),
            # Code in the namespace of another package, or of none.
            ("another package's namespace", "model/x.cpp", "namespace engine {\nint f() { return 1; }\n}\n",
             "src/model/x.cpp:1: model code in namespace engine, but its folder's namespace is model"),
            ("a namespace of no package", "model/y.h", "#pragma once\nnamespace launcher {\nstruct s;\nint f();\n}\n",
             "src/model/y.h:2: model code in namespace launcher, but its folder's namespace is model"),
            # A new folder must take its place in LAYERS.
            ("folder without a line", "net/http.h", "#pragma once\n",
             "src/LAYERS: the folder net has no line"),
        ]
        for what, rel, text, fault in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.drop_bad_include()
                self.write(rel, text)
                self.assertEqual(check_layers.check(self.src), [fault])

    def test_comments_name_only_paths_that_exist(self):
        self.drop_bad_include()
        self.write("../tests/e2e/test_run.py", "")
        self.assertEqual(check_layers.comment_path_faults(self.src), [])
        gone = "which is no path of the repository"
        cases = [
            # Package paths are taken from src/, top folders from the top; a file named without its
            # suffix, a placeholder and slashed words that are no paths all pass.
            ("paths that exist", "model/x.cpp",
             "// model/state.h, src/LAYERS, tests/e2e/test_run, tests/e2e/<name>.py, text/html, Add/Remove\n", []),
            ("a moved header", "model/x.cpp", "int f();  // as model/gone.h says\n",
             [f"src/model/x.cpp:1: the comment names model/gone.h, {gone}"]),
            ("a folder that is no package", "model/x.h", "#pragma once\n/* the marks of\n   core/http.h */\n",
             [f"src/model/x.h:3: the comment names core/http.h, {gone}"]),
            ("a missing top-level path", "../tools/x.py", '"""Driven by tests/e2e/test_gone.py."""\n# see tools/y.py\n',
             [f"tools/x.py:1: the comment names tests/e2e/test_gone.py, {gone}",
              f"tools/x.py:2: the comment names tools/y.py, {gone}"]),
            # Code is no comment: strings, raw strings and includes name what they like.
            ("literals", "model/x.cpp",
             'const char* a = "model/gone.h // x"; auto b = R"(core/http.h)"; int c = 1\'000;  // model/state.h\n', []),
        ]
        for what, rel, text, faults in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.drop_bad_include()
                self.write("../tests/e2e/test_run.py", "")
                self.write(rel, text)
                self.assertEqual(check_layers.comment_path_faults(self.src), faults)
                self.assertEqual(check_layers.main(["check_layers.py", self.src]), 1 if faults else 0)


if __name__ == "__main__":
    unittest.main()
