"""Every build reads kernel/sources.txt the same way.

CMake (the compile commands it writes), gateway/build_tavrel.m (its dry run
under Octave), the Octave package's Makefile (make -n) and python/setup.py
(its unit_flags) must compile the same units with the same flags of the
list, on this tree and on a list that holds every form a line may take; and
each must refuse a malformed line, naming it by its number and text.

    sources_readers_test.py --root SOURCE_TREE --compile-commands FILE \\
        --cmake CMAKE --octave OCTAVE_CLI --mkoctfile MKOCTFILE --make MAKE

runs with the Python that builds the package (it imports setup.py, and
needs setuptools).
"""

import argparse
import contextlib
import importlib.util
import io
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = argparse.Namespace()

# What of the tree each reader needs, copied into a tree of a test's own.
TREE_PARTS = [
    "CMakeLists.txt",
    "cmake",
    "kernel",
    "gateway/build_tavrel.m",
    "gateway/tavrel_gateway.cpp",
    "gateway/tavrel.m",
    "packaging/octave/Makefile",
    "packaging/octave/sources.awk",
    "python/setup.py",
    "python/pyproject.toml",
    "python/MANIFEST.in",
    "python/README.md",
    "python/LICENSE",
    "python/src",
]

GATEWAY = "gateway"


def this_architecture():
    machine = platform.machine().lower()
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


def other_architecture():
    return "aarch64" if this_architecture() == "x86_64" else "x86_64"


def copy_tree(destination):
    """A copy of the parts of the source tree that the readers need."""
    root = Path(TOOLS.root)
    ignore = shutil.ignore_patterns("build", "__pycache__", "*.egg-info")
    for part in TREE_PARTS:
        source, target = root / part, destination / part
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target, ignore=ignore)
        else:
            shutil.copyfile(source, target)
    return destination


def vocabulary(list_file):
    """Every GCC flag that sources.txt names, of any kind and architecture:
    the flags whose use the builds must agree on (each build has others of
    its own, which are not compared)."""
    flags = set()
    for line in list_file.read_text().splitlines():
        fields = line.split()
        if len(fields) == 5 and not fields[0].startswith("#") and fields[3] != "-":
            flags.add(fields[3])
    return flags


def known_flags(flags, words):
    return sorted(flag for flag in set(flags) if flag in words)


def run(command, cwd=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)


def import_setup(tree):
    """python/setup.py of tree as a module (setup() is not called)."""
    found = importlib.util.spec_from_file_location("tavrel_setup", tree / "python" / "setup.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# --- Each reader's units: {path below kernel/ (or "gateway"): flags}.


def cmake_units(compile_commands, kernel):
    """The units of the library tavrel in CMake's compile commands."""
    units = {}
    for entry in json.loads(Path(compile_commands).read_text()):
        command = entry.get("arguments") or shlex.split(entry["command"])
        output = entry.get("output") or command[command.index("-o") + 1]
        if "/CMakeFiles/tavrel.dir/" not in "/" + output.replace("\\", "/"):
            continue
        path = Path(entry["file"]).resolve().relative_to(kernel.resolve()).as_posix()
        units[path] = command
    return units


def configure_cmake(tree, build):
    """Configures tree's kernel alone, in Release, with compile commands."""
    return run([TOOLS.cmake, "-S", str(tree), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DTAVREL_BUILD_GATEWAY=OFF", "-DTAVREL_BUILD_TESTS=OFF",
                "-DTAVREL_INSTALL=OFF", "-DTAVREL_BUILD_BENCHMARKS=OFF"])


def build_tavrel_run(tree):
    script = f"addpath('{tree / 'gateway'}'); build_tavrel([], 'dry-run')"
    return run([TOOLS.octave, "--no-gui", "--norc", "--quiet", "--eval", script])


def build_tavrel_units(tree):
    """The units that build_tavrel's dry run compiles, with CXXFLAGS."""
    result = build_tavrel_run(tree)
    if result.returncode != 0:
        raise AssertionError(f"build_tavrel dry run failed:\n{result.stdout}{result.stderr}")
    units = {}
    kernel = (tree / "kernel").resolve()
    for line in result.stdout.splitlines():
        match = re.match(r"build_tavrel: would run CXXFLAGS='([^']*)' mex -c (.*) -o \S+$", line)
        if match:
            source = Path(shlex.split(match.group(2))[-1]).resolve()
            path = GATEWAY if source.name == "tavrel_gateway.cpp" else source.relative_to(kernel).as_posix()
            units[path] = match.group(1).split()
    return units


def octave_package(tree, folder):
    """The Octave package's src/ for tree, in folder: its Makefile and
    sources.awk with the gateway and the kernel beside them."""
    package = Path(folder) / "octave-package-src"
    package.mkdir(exist_ok=True)
    for name, target in [("Makefile", tree / "packaging/octave/Makefile"),
                         ("sources.awk", tree / "packaging/octave/sources.awk"),
                         ("tavrel_gateway.cpp", tree / "gateway/tavrel_gateway.cpp"),
                         ("kernel", tree / "kernel")]:
        if not (package / name).exists():
            (package / name).symlink_to(target)
    return package


def make_run(tree):
    with tempfile.TemporaryDirectory() as folder:
        return run([TOOLS.make, "-n", f"MKOCTFILE={TOOLS.mkoctfile}"], cwd=octave_package(tree, folder))


def make_units(tree):
    """The units that the Makefile's commands (make -n) compile."""
    result = make_run(tree)
    if result.returncode != 0:
        raise AssertionError(f"make -n failed:\n{result.stdout}{result.stderr}")
    units = {}
    for line in result.stdout.splitlines():
        match = re.search(r"CXXFLAGS='([^']*)' \S+ --mex -c (.*?) -o \S+", line)
        if match:
            source = shlex.split(match.group(2))[-1]
            path = GATEWAY if source == "tavrel_gateway.cpp" else source[len("kernel/"):]
            units[path] = match.group(1).split()
    return units


def setup_units(tree):
    """The units and flags of setup.py's unit_flags, and the kinds of its lines."""
    setup = import_setup(tree)
    arch = setup.machine_architecture()
    units = dict(setup.unit_flags(setup.SOURCE_LINES, arch))
    library_only = {line.path for line in setup.SOURCE_LINES if line.kind == "library-unit"}
    return units, library_only


class Agreement(unittest.TestCase):
    """The four builds see the same units and flags."""

    def check_agreement(self, tree, compile_commands):
        words = vocabulary(tree / "kernel" / "sources.txt")
        kernel = tree / "kernel"
        cmake = {path: known_flags(flags, words) for path, flags in cmake_units(compile_commands, kernel).items()}
        # CMake's one unit of its own, not of sources.txt: the sort by
        # Highway's vqsort, where Highway is found, which no other build has.
        cmake.pop("src/fibre_sort_vqsort.cpp", None)
        python, library_only = setup_units(tree)
        python = {path: known_flags(flags, words) for path, flags in python.items()}
        octave = {path: known_flags(flags, words) for path, flags in build_tavrel_units(tree).items()}
        make = {path: known_flags(flags, words) for path, flags in make_units(tree).items()}

        self.assertTrue(cmake, "CMake compiles no unit of the library")
        for path, flags in cmake.items():
            self.assertTrue(flags, f"CMake compiles {path} with no flag of sources.txt")
        self.assertEqual(python, cmake, "setup.py and CMake build the library's units differently")
        self.assertEqual(make, octave, "the Octave package's Makefile and build_tavrel build differently")
        modules = {path: flags for path, flags in cmake.items() if path not in library_only}
        self.assertEqual({path: flags for path, flags in make.items() if path != GATEWAY}, modules,
                         "the modules' units differ from the library's (its library units aside)")
        return cmake

    def test_this_tree(self):
        """The tree's own list, and CMake's own build of it."""
        self.check_agreement(Path(TOOLS.root), TOOLS.compile_commands)

    def test_every_form_of_line(self):
        """A list with a second line of flags (every one counts), lines of
        another architecture (skipped by all), a unit of all with a flag of
        its own, MinGW's flags (for MinGW alone), tabs, CRLF line ends and a
        comment that holds ; and [."""
        with tempfile.TemporaryDirectory() as temp:
            tree = copy_tree(Path(temp) / "tree")
            list_file = tree / "kernel" / "sources.txt"
            text = list_file.read_text()
            unit_line = re.search(r"^unit +all +src/fibre_sort\.cpp +- +-$", text, re.MULTILINE)
            self.assertIsNotNone(unit_line, "sources.txt has no line for src/fibre_sort.cpp of the form expected")
            text = text.replace(unit_line.group(0), "unit\tall\tsrc/fibre_sort.cpp\t-fno-tree-vectorize\t-")
            text += "\n".join([
                "# a comment; with [ and ] that a CMake list would split",
                "flags          all       *  -fno-math-errno  -",
                f"flags          {other_architecture()}  *  -fsigned-char    -",
                f"flags-mingw    {this_architecture()}  *  -mno-red-zone    -",
                "",
            ])
            list_file.write_bytes(text.replace("\n", "\r\n").encode())

            result = configure_cmake(tree, Path(temp) / "build")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            cmake = self.check_agreement(tree, Path(temp) / "build" / "compile_commands.json")
            self.assertIn("-fno-math-errno", cmake["src/fibre_projection.cpp"])
            self.assertIn("-ffp-contract=off", cmake["src/fibre_projection.cpp"])
            self.assertIn("-fno-tree-vectorize", cmake["src/fibre_sort.cpp"])
            self.assertNotIn("-fsigned-char", cmake["src/fibre_sort.cpp"])
            self.assertNotIn("-mno-red-zone", cmake["src/fibre_sort.cpp"])


# Malformed lines, each put into the list in place of its first line of a
# unit: name, line. Each side of a rule has a case here or in the list
# itself (five fields, both architectures, * only on a line of flags).
MALFORMED = [
    ("four fields", "unit all src/fibre_sort.cpp -"),
    ("six fields", "unit all src/fibre_sort.cpp - - -"),
    ("the old form of the line of every unit", "* all -ffp-contract=off -"),
    ("unknown kind", "units all src/fibre_sort.cpp - -"),
    ("unknown architecture", "unit x86-64 src/fibre_sort.cpp - -"),
    ("malformed, of another architecture", f"unit {other_architecture()} vector/fibre_projection_neon.cpp -"),
    ("a unit without a path", "unit all * - -"),
    ("flags for one unit", "flags all src/fibre_sort.cpp -O2 -"),
    ("a flag that holds *", "flags all * -O* -"),
    ("a quote", 'flags all * -DNAME="x" -'),
    ("a semicolon", "flags all * -O2;-O3 -"),
    ("a bracket", "flags all * -O[2] -"),
]


class Refusal(unittest.TestCase):
    """Every reader refuses a malformed line and names it."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.tree = copy_tree(Path(cls.temp.name) / "tree")
        cls.build = Path(cls.temp.name) / "build"
        cls.list_file = cls.tree / "kernel" / "sources.txt"
        cls.original = cls.list_file.read_text()
        # CMake's first configure finds the compiler; the others reuse it.
        result = configure_cmake(cls.tree, cls.build)
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def malform(self, bad_line):
        """Puts bad_line in place of the list's first unit; returns its number."""
        lines = self.original.splitlines()
        number = next(i for i, line in enumerate(lines, start=1) if line.startswith("unit "))
        lines[number - 1] = bad_line
        self.list_file.write_text("\n".join(lines) + "\n")
        return number

    def tearDown(self):
        self.list_file.write_text(self.original)

    def python_setup(self):
        """setup.py run as setuptools runs it (as __main__)."""
        return run([sys.executable, "setup.py", "--version"], cwd=self.tree / "python")

    def readers(self):
        return {
            "CMake": lambda: configure_cmake(self.tree, self.build),
            "setup.py": self.python_setup,
            "build_tavrel": lambda: build_tavrel_run(self.tree),
            "Makefile": lambda: make_run(self.tree),
        }

    def assert_refused(self, result, number, bad_line):
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        # CMake wraps its messages at spaces.
        flat, line = re.sub(r"\s+", " ", output), re.sub(r"\s+", " ", bad_line)
        named = re.search(rf"sources\.txt:{number}: \"{re.escape(line)}\": \S", flat)
        self.assertIsNotNone(named, f"the refusal does not name line {number}, {bad_line!r}:\n{output}")

    def test_malformed_lines(self):
        for name, bad_line in MALFORMED:
            number = self.malform(bad_line)
            for reader, call in self.readers().items():
                with self.subTest(case=name, reader=reader):
                    self.assert_refused(call(), number, bad_line)

    def test_build_tavrel_mode(self):
        """build_tavrel takes 'dry-run' (every test above) and refuses any
        other mode before it compiles anything."""
        script = f"addpath('{self.tree / 'gateway'}'); build_tavrel([], 'dryrun')"
        result = run([TOOLS.octave, "--no-gui", "--norc", "--quiet", "--eval", script])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("unknown mode 'dryrun'; the only mode is 'dry-run'", result.stderr)
        self.assertNotIn("compiling", result.stdout)

    def test_pip_shows_the_refusal(self):
        """pip, which runs setup.py in a process of its own, passes it on."""
        if importlib.util.find_spec("pip") is None:
            self.skipTest(f"{sys.executable} has no pip")
        bad_line = MALFORMED[0][1]
        number = self.malform(bad_line)
        with tempfile.TemporaryDirectory() as wheels:
            result = run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                          "--wheel-dir", wheels, str(self.tree / "python")])
        self.assert_refused(result, number, bad_line)

    def test_release_reader(self):
        """tools/release.sh's list of units comes from sources.awk, which
        prints nothing from a malformed list."""
        number = self.malform(MALFORMED[0][1])
        result = run(["awk", "-v", "arch=any", "-v", "want=units", "-f",
                      str(self.tree / "packaging/octave/sources.awk"), str(self.list_file)])
        self.assert_refused(result, number, MALFORMED[0][1])
        self.assertEqual(result.stdout, "")


class Workers(unittest.TestCase):
    """setup.py's count of the CPUs to compile on, with and without
    os.sched_getaffinity (which macOS and Windows lack)."""

    def test_available_cpus(self):
        setup = import_setup(Path(TOOLS.root))
        # name, sched_getaffinity (None: absent), os.cpu_count(), expected
        cases = [
            ("affinity", lambda pid: {0, 3}, 8, 2),
            ("no affinity", None, 8, 8),
            ("no affinity, count unknown", None, None, 1),
        ]
        for name, affinity, count, expected in cases:
            with self.subTest(case=name), patched_os(setup.os, affinity, count):
                self.assertEqual(setup.available_cpus(), expected)


@contextlib.contextmanager
def patched_os(module, affinity, count):
    """os with sched_getaffinity replaced (None: removed) and cpu_count giving count."""
    saved = {name: getattr(module, name) for name in ("sched_getaffinity", "cpu_count") if hasattr(module, name)}
    try:
        if affinity is None:
            if hasattr(module, "sched_getaffinity"):
                delattr(module, "sched_getaffinity")
        else:
            module.sched_getaffinity = affinity
        module.cpu_count = lambda: count
        yield
    finally:
        for name in ("sched_getaffinity", "cpu_count"):
            if name in saved:
                setattr(module, name, saved[name])
            elif hasattr(module, name):
                delattr(module, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("root", "compile-commands", "cmake", "octave", "mkoctfile", "make"):
        parser.add_argument(f"--{option}", required=True)
    options, rest = parser.parse_known_args()
    vars(TOOLS).update(vars(options))
    # setup.py is imported from the source tree, which stays as it was.
    sys.dont_write_bytecode = True
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
