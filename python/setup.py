"""Builds the extension tavrel._core from the kernel's own sources.

The units are those of kernel/sources.txt for this machine's architecture
(the list every build of the kernel reads; a malformed line stops the
build, named): its units and its library units (the C entry), each compiled
with its own flag and with the flags of every unit, which fix the results
bit for bit, and of an optimised build. The kernel picks its CPU target at
run time; nothing is built for the build machine's own CPU (no
-march=native).

From the source tree, the kernel is ../kernel and the version is the one in
../CMakeLists.txt's project(). An sdist carries a copy of what the build
needs in kernel/ (made by the sdist command below), with the version in
kernel/VERSION, so that a wheel can be built from the sdist alone.
"""

import os
import platform
import re
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent

# Against Python's own flags, which come first and are not the kernel's:
# -g0 (-g makes the module many times larger), no -fwrapv and no stack
# protector, which the library's build does not have either and which slow
# the kernel's loops.
COUNTER_PYTHON_FLAGS = ["-g0", "-fno-wrapv", "-fno-stack-protector"]

# What sources.txt may say (its header says what each means).
UNIT_KINDS = ("unit", "library-unit")
FLAG_KINDS = ("flags", "flags-release", "flags-mingw")
ARCHITECTURES = ("all", "x86_64", "aarch64")
FIELD_CHARACTERS = re.compile(r"[A-Za-z0-9_./:=+,* \t-]+")
CHARACTER_PROBLEM = "holds a character no field may hold (letters, digits and _ . / : = + , - only, and * for every unit)"


class SourceLine(NamedTuple):
    """A line of sources.txt that is not a comment; "-" stands for no flag."""

    number: int
    kind: str
    arch: str
    path: str
    gcc_flag: str
    msvc_flag: str


def kernel_tree():
    """The kernel's folder, the version and the version header's template.

    An sdist's own copy (kernel/ beside this file) comes first; otherwise the
    source tree's ../kernel, ../CMakeLists.txt and ../cmake/version.h.in.
    """
    copy = HERE / "kernel"
    if (copy / "sources.txt").is_file():
        version = (copy / "VERSION").read_text().strip()
        return copy, version, copy / "version.h.in"
    top = HERE.parent
    if not (top / "kernel" / "sources.txt").is_file():
        raise SystemExit("setup.py: found neither kernel/ (an sdist) nor ../kernel (the source tree)")
    text = (top / "CMakeLists.txt").read_text()
    match = re.search(r"project\s*\(\s*tavrel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not match:
        raise SystemExit("setup.py: ../CMakeLists.txt has no project(tavrel VERSION X.Y.Z ...)")
    return top / "kernel", match.group(1), top / "cmake" / "version.h.in"


def machine_architecture():
    """This machine's architecture by the names kernel/sources.txt uses, or ""
    for one it does not name (whose build has the units of all alone)."""
    machine = platform.machine().lower()
    arch = {"amd64": "x86_64", "x64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    return arch if arch in ARCHITECTURES[1:] else ""


def line_problem(fields):
    """What is wrong with the fields of a line of sources.txt, or None."""
    if len(fields) != 5:
        return f"has {len(fields)} fields, not 5 (kind, architecture, path, GCC flag, MSVC flag)"
    kind, arch, path, gcc_flag, msvc_flag = fields
    if kind not in UNIT_KINDS + FLAG_KINDS:
        return f'unknown kind "{kind}" (unit, library-unit, flags, flags-release or flags-mingw)'
    if arch not in ARCHITECTURES:
        return f'unknown architecture "{arch}" (all, x86_64 or aarch64)'
    if kind in UNIT_KINDS and "*" in path:
        return f'a unit needs a path, not "{path}"'
    if kind in FLAG_KINDS and path != "*":
        return f'a line of flags is for every unit: its path is *, not "{path}"'
    if "*" in gcc_flag or "*" in msvc_flag:
        return "a flag cannot hold *"
    return None


def read_sources(list_file):
    """The lines of sources.txt that are not comments, of every architecture,
    in order; a malformed line stops the build, named by its number."""
    lines = []
    for number, text in enumerate(list_file.read_text(encoding="utf-8").split("\n"), start=1):
        text = text.strip()
        if not text or text.startswith("#"):
            continue
        problem = line_problem(text.split()) if FIELD_CHARACTERS.fullmatch(text) else CHARACTER_PROBLEM
        if problem:
            raise SystemExit(f'setup.py: {list_file}:{number}: "{text}": {problem}')
        lines.append(SourceLine(number, *text.split()))
    return lines


def gcc_flags(lines, arch, kind):
    """The GCC flags of the lines of sources.txt of kind for arch, in order."""
    return [
        line.gcc_flag for line in lines if line.kind == kind and line.arch in ("all", arch) and line.gcc_flag != "-"
    ]


def every_unit_flags(lines, arch):
    """The GCC flags that every unit gets: those of an optimised build and
    those of every build."""
    return gcc_flags(lines, arch, "flags-release") + gcc_flags(lines, arch, "flags")


def unit_flags(lines, arch, compiler_type="unix"):
    """The units of the lines of sources.txt for arch, in order, each as
    (path, the GCC flags it gets from sources.txt): those of every unit, its
    own and, with MinGW (compiler_type "mingw32"), those of MinGW's units
    with a flag of their own."""
    wide_unit = gcc_flags(lines, arch, "flags-mingw") if compiler_type == "mingw32" else []
    units = []
    for line in lines:
        if line.kind in UNIT_KINDS and line.arch in ("all", arch):
            own = [line.gcc_flag] + wide_unit if line.gcc_flag != "-" else []
            units.append((line.path, every_unit_flags(lines, arch) + own))
    return units


def available_cpus():
    """The CPUs this process may run on: its affinity where the system says
    (Linux), else the machine's count (macOS and Windows have no
    sched_getaffinity), and at least 1."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def version_header(template, version):
    """tavrel/version.h as CMake's configure_file makes it from the template."""
    major, minor, patch = version.split(".")
    values = {
        "PROJECT_VERSION": version,
        "PROJECT_VERSION_MAJOR": major,
        "PROJECT_VERSION_MINOR": minor,
        "PROJECT_VERSION_PATCH": patch,
    }
    return re.sub(r"@(\w+)@", lambda m: values[m.group(1)], template.read_text())


KERNEL_DIR, VERSION, VERSION_TEMPLATE = kernel_tree()
SOURCE_LINES = read_sources(KERNEL_DIR / "sources.txt")


class build_kernel_ext(build_ext):
    """Compiles the kernel's units, each with its own flag, beside the binding."""

    def build_extension(self, ext):
        import numpy

        arch = machine_architecture()
        include_dir = Path(self.build_temp) / "include"
        (include_dir / "tavrel").mkdir(parents=True, exist_ok=True)
        (include_dir / "tavrel" / "version.h").write_text(version_header(VERSION_TEMPLATE, VERSION))
        includes = [str(KERNEL_DIR), str(KERNEL_DIR / "src"), str(include_dir), numpy.get_include()]
        defines = [f"-DTAVREL_ARCH_{arch.upper()}"] if arch else []

        units = unit_flags(SOURCE_LINES, arch, self.compiler.compiler_type)
        jobs = [(str(KERNEL_DIR / path), flags) for path, flags in units]
        jobs += [(source, every_unit_flags(SOURCE_LINES, arch)) for source in ext.sources]

        def compile_unit(job):
            source, flags = job
            return self.compiler.compile(
                [source],
                output_dir=self.build_temp,
                include_dirs=includes,
                extra_postargs=COUNTER_PYTHON_FLAGS + defines + flags,
            )

        # The vector units take seconds each: compiled side by side.
        workers = self.parallel if isinstance(self.parallel, int) and self.parallel > 0 else available_cpus()
        with ThreadPoolExecutor(max_workers=max(1, min(workers, len(jobs)))) as pool:
            objects = [obj for objs in pool.map(compile_unit, jobs) for obj in objs]

        self.compiler.link_shared_object(
            objects,
            self.get_ext_fullpath(ext.name),
            target_lang="c++",
            extra_postargs=["-s"],
        )


class sdist_with_kernel(sdist):
    """An sdist that carries the kernel: sources.txt, every unit it names (for
    every architecture), the C entry, the headers beside them and below their
    folders, the version header's template and the version."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        target = Path(base_dir) / "kernel"
        units = [line.path for line in SOURCE_LINES if line.kind in UNIT_KINDS]
        folders = {Path(path).parent for path in units}
        headers = {h.relative_to(KERNEL_DIR) for h in KERNEL_DIR.glob("*.h")}
        for folder in folders - {Path(".")}:
            headers |= {h.relative_to(KERNEL_DIR) for h in (KERNEL_DIR / folder).rglob("*.h")}
        for relative in sorted({Path("sources.txt"), *map(Path, units), *headers}):
            (target / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(KERNEL_DIR / relative, target / relative)
        shutil.copyfile(VERSION_TEMPLATE, target / "version.h.in")
        (target / "VERSION").write_text(VERSION + "\n")


# setuptools runs this file as __main__; the tests import it for its helpers.
if __name__ == "__main__":
    setup(
        version=VERSION,
        ext_modules=[Extension("tavrel._core", sources=["src/tavrel/_core.cpp"], language="c++")],
        cmdclass={"build_ext": build_kernel_ext, "sdist": sdist_with_kernel},
    )
