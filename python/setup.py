"""Builds the extension tavrel._core from the kernel's own sources.

The units are those of kernel/sources.txt for this machine's architecture
(the list every build of the kernel reads), each compiled with its own flag
and with the flags that fix the results bit for bit, plus the C entry
(src/tavrel_c_entry.cpp), which the kernel's CMake build adds the same way.
The kernel picks its CPU target at run time; nothing is built for the build
machine's own CPU (no -march=native).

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

import numpy
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent

# Flags for every unit, as the kernel's CMake Release build gives them: -O3
# (-O2 makes short fibres several times slower), C++17, hidden visibility;
# and against Python's own flags, which come first: -g0 (-g makes the module
# many times larger), no -fwrapv and no stack protector, which the library's
# build does not have either and which slow the kernel's loops.
COMMON_FLAGS = [
    "-O3",
    "-DNDEBUG",
    "-std=c++17",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    "-g0",
    "-fno-wrapv",
    "-fno-stack-protector",
]

# The flag that fixes the results bit for bit (no fused multiply-add), for
# a sources.txt without a line "*" that gives the flags every unit gets.
FIXED_BITS_FLAGS = ["-ffp-contract=off"]

# The C entry and its version header: the kernel's CMake build adds them to
# the units of sources.txt, which lists only what every module needs.
C_ENTRY_UNIT = "src/tavrel_c_entry.cpp"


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
    """This machine's architecture by the names kernel/sources.txt uses."""
    machine = platform.machine().lower()
    return {"amd64": "x86_64", "x64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


def read_sources(kernel_dir):
    """The lines of sources.txt as (path, architecture, GCC flag or None).

    A line has four fields: path, architecture, GCC flag, MSVC flag ("-"
    for no flag); comments and lines of any other form are skipped, so that
    the list may grow lines of its own. The path "*" stands for every unit.
    """
    lines = []
    for line in (kernel_dir / "sources.txt").read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if len(fields) != 4:
            continue
        path, arch, gcc_flag, _ = fields
        lines.append((path, arch, None if gcc_flag == "-" else gcc_flag))
    return lines


def kernel_units(kernel_dir):
    """The units of sources.txt: (path, architecture, GCC flag or None)."""
    units = [line for line in read_sources(kernel_dir) if line[0].endswith((".cpp", ".c"))]
    if not units:
        raise SystemExit(f"setup.py: {kernel_dir / 'sources.txt'} lists no units")
    return units


def every_unit_flags(kernel_dir, arch):
    """The flags of sources.txt's lines "*" for this architecture, or the
    flags that fix the bits where it has none."""
    lines = [line for line in read_sources(kernel_dir) if line[0] == "*" and line[1] in ("all", arch)]
    if not lines:
        return list(FIXED_BITS_FLAGS)
    return [flag for _, _, flag in lines if flag]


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


class build_kernel_ext(build_ext):
    """Compiles the kernel's units, each with its own flag, beside the binding."""

    def build_extension(self, ext):
        arch = machine_architecture()
        include_dir = Path(self.build_temp) / "include"
        (include_dir / "tavrel").mkdir(parents=True, exist_ok=True)
        (include_dir / "tavrel" / "version.h").write_text(version_header(VERSION_TEMPLATE, VERSION))
        includes = [str(KERNEL_DIR), str(KERNEL_DIR / "src"), str(include_dir), numpy.get_include()]
        shared = COMMON_FLAGS + every_unit_flags(KERNEL_DIR, arch) + [f"-DTAVREL_ARCH_{arch.upper()}"]

        units = [(path, flag) for path, unit_arch, flag in kernel_units(KERNEL_DIR) if unit_arch in ("all", arch)]
        units.append((C_ENTRY_UNIT, None))
        jobs = [(str(KERNEL_DIR / path), [flag] if flag else []) for path, flag in units]
        jobs += [(source, []) for source in ext.sources]

        def compile_unit(job):
            source, own_flags = job
            return self.compiler.compile(
                [source],
                output_dir=self.build_temp,
                include_dirs=includes,
                extra_postargs=shared + own_flags,
            )

        # The vector units take seconds each: compiled side by side.
        workers = self.parallel if isinstance(self.parallel, int) and self.parallel > 0 else len(os.sched_getaffinity(0))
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
        units = [path for path, _, _ in kernel_units(KERNEL_DIR)] + [C_ENTRY_UNIT]
        folders = {Path(path).parent for path in units}
        headers = {h.relative_to(KERNEL_DIR) for h in KERNEL_DIR.glob("*.h")}
        for folder in folders - {Path(".")}:
            headers |= {h.relative_to(KERNEL_DIR) for h in (KERNEL_DIR / folder).rglob("*.h")}
        for relative in sorted({Path("sources.txt"), *map(Path, units), *headers}):
            (target / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(KERNEL_DIR / relative, target / relative)
        shutil.copyfile(VERSION_TEMPLATE, target / "version.h.in")
        (target / "VERSION").write_text(VERSION + "\n")


setup(
    version=VERSION,
    ext_modules=[Extension("tavrel._core", sources=["src/tavrel/_core.cpp"], language="c++")],
    cmdclass={"build_ext": build_kernel_ext, "sdist": sdist_with_kernel},
)
