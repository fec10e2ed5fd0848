#!/usr/bin/env bash
# Writes the release bundles to dist/:
#   tavrel-VERSION.tar.gz                Octave package, for pkg install
#   tavrel-VERSION-windows-x86_64.zip    tavrel.mexw64 for MATLAB on 64-bit Windows
#   tavrel-VERSION-linux-x86_64.zip      tavrel.mexa64 for MATLAB on 64-bit Linux
#   python/tavrel-VERSION.tar.gz         the Python package's sdist
#   python/tavrel-VERSION-*.whl          its wheel for this machine's Python
#   SHA256SUMS                           over all five
# The Python files keep the names pip expects, in a folder of their own (the
# sdist's name is the Octave package's). The wheel is built from the sdist, so
# the sdist is known to hold all that a build needs.
# The version is the CMake project's. The modules come from the builds of the
# presets release (build/) and windows (build-win/), which tools/test.sh
# builds and tests, so after the tests nothing is rebuilt. The
# bundles' files carry the time of the last commit, so the same commit gives
# the same bytes. Installs missing Debian packages when run as root.
#
# A release is labelled with the version whose CHANGELOG.md entry it is: it
# is refused while the top entry is "## Unreleased" (its changes would go out
# under a version already released, or one without an entry), while the
# version in CMakeLists.txt has no entry "## VERSION - YYYY-MM-DD" of its own,
# or while that entry is not the top one.
#   release.sh --check-changelog CHANGELOG VERSION   runs only that check
#
# The Octave package's NEWS is CHANGELOG.md from its first entry on, without
# what is marked "<!-- not in NEWS -->": a bullet whose first line carries
# the mark, with its continuation lines, or a paragraph that opens a group
# of bullets, with the whole group (up to the next paragraph or entry).
#   release.sh --news CHANGELOG   prints that NEWS
set -euo pipefail

# Checks CHANGELOG ($1) for a release of VERSION ($2); says why not and
# fails where it must be refused.
check_changelog() {
    local changelog=$1 version=$2 top entry
    top=$(grep -m 1 '^## ' "$changelog" || true)
    entry="^## ${version//./\\.} - "
    if [ "$top" = "## Unreleased" ]; then
        if grep -qE "$entry" "$changelog"; then
            echo "release.sh: $changelog begins with \"## Unreleased\", but $version is released already;" \
                "set the next version in CMakeLists.txt and name the entry after it" >&2
        else
            echo "release.sh: $changelog begins with \"## Unreleased\"; name the entry" \
                "\"## $version - YYYY-MM-DD\" for the release" >&2
        fi
        return 1
    fi
    if ! grep -qE "$entry[0-9]{4}-[0-9]{2}-[0-9]{2}\$" "$changelog"; then
        echo "release.sh: $changelog has no entry \"## $version - YYYY-MM-DD\" for the version in CMakeLists.txt" >&2
        return 1
    fi
    if [[ "$top" != "## $version - "* ]]; then
        echo "release.sh: the top entry of $changelog is \"$top\", not $version's: the version in" \
            "CMakeLists.txt is behind" >&2
        return 1
    fi
}

# Prints the NEWS of CHANGELOG ($1), as said above.
user_news() {
    awk '
        /^## / { entry = 1; group = 0; skip = 0; paragraph = 0 }
        !entry { next }
        /^$/ { paragraph = 0; if (!blank) print; blank = 1; next }
        /^- / { skip = group || index($0, "<!-- not in NEWS -->") }
        /^[^- ]/ && !/^## / {
            if (!paragraph) { group = index($0, "<!-- not in NEWS -->") > 0; skip = group }
            paragraph = 1
        }
        !skip { print; blank = 0 }
    ' "$1"
}

if [ "${1:-}" = "--news" ]; then
    user_news "$2"
    exit
fi

if [ "${1:-}" = "--check-changelog" ]; then
    check_changelog "$2" "$3"
    exit
fi

cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_octave_packages $tavrel_windows_packages $tavrel_python_packages \
    $tavrel_release_packages

jobs=$(nproc)
cmake --preset release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
check_changelog CHANGELOG.md "$version"
cmake --build --preset release -j "$jobs" --target tavrel_mexa64
cmake --preset windows
cmake --build --preset windows -j "$jobs" --target tavrel_mexw64
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -rf dist
mkdir -p dist

# Copies files into a folder of the stage, keeping their paths below the
# source folder: stage_files FROM TO FILE...
stage_files() {
    local from=$1 to=$2 file
    shift 2
    for file in "$@"; do
        mkdir -p "$to/$(dirname "$file")"
        cp "$from/$file" "$to/$file"
    done
}

# The Octave package: DESCRIPTION, COPYING, INDEX, NEWS (the user-visible
# lines of CHANGELOG.md), CITATION; in inst/
# the help file, the Octave tests of gateway/test/ that pkg test runs (each
# such file ends with a %!test line that calls it; run_test_dir of pkg test
# changes into inst/test/, where the test finds its helpers) and the
# segmentation example that demo tavrel runs; in src/ the gateway, the
# kernel's list of units with every unit it names (for every architecture;
# its library units, which no module calls, stay out) and the headers in
# their folders and the folders below, and the Makefile that pkg install runs
# with its reader of that list, sources.awk, which stops here too at a
# malformed line.
package=tavrel-$version
pkgdir=$stage/$package
stage_files build/octave-package "$pkgdir" DESCRIPTION CITATION
cp LICENSE "$pkgdir/COPYING"
cp packaging/octave/INDEX "$pkgdir/INDEX"
user_news CHANGELOG.md >"$pkgdir/NEWS"
stage_files build/octave "$pkgdir/inst" tavrel.m
mapfile -t package_tests < <(cd gateway/test && grep -l '^%!test' ./*_test.m | sed 's|^\./||')
mapfile -t test_helpers < <(cd gateway/test && ls ./*.m | grep -v '_test\.m$' | sed 's|^\./||')
stage_files gateway/test "$pkgdir/inst/test" "${package_tests[@]}" "${test_helpers[@]}"
stage_files examples "$pkgdir/inst/examples" segment_labels.m
stage_files packaging/octave "$pkgdir/src" Makefile sources.awk
stage_files gateway "$pkgdir/src" tavrel_gateway.cpp
unit_list=$(awk -v arch=any -v want=units -f packaging/octave/sources.awk kernel/sources.txt)
mapfile -t units <<<"$unit_list"
mapfile -t unit_dirs < <(printf '%s\n' . "${units[@]%/*}" | sort -u)
mapfile -t headers < <(cd kernel && for dir in "${unit_dirs[@]}"; do
    if [ "$dir" = . ]; then find . -maxdepth 1 -name '*.h'; else find "$dir" -name '*.h'; fi
done | sed 's|^\./||' | LC_ALL=C sort -u)
stage_files kernel "$pkgdir/src/kernel" sources.txt "${units[@]}" "${headers[@]}"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$stage" -cf - "$package" |
    gzip -n -9 >"dist/$package.tar.gz"

# A MATLAB module's zip: the module, its help file and INSTALL.txt from the
# module's build folder (the module linked without debug sections or, on
# Linux, a symbol table beyond the dynamic one), Contents.m, which names the
# version for MATLAB's ver and help, and LICENSE, side by side.
pack_matlab_module() {
    local module_dir=$1 suffix=$2 platform=$3
    local dir=$stage/$suffix
    stage_files "$module_dir" "$dir" "tavrel.$suffix" tavrel.m INSTALL.txt
    stage_files build/matlab-package "$dir" Contents.m
    cp LICENSE "$dir/LICENSE"
    touch -d "@$epoch" "$dir"/*
    (cd "$dir" && TZ=UTC zip -X -q "$OLDPWD/dist/$package-$platform.zip" \
        "tavrel.$suffix" tavrel.m Contents.m LICENSE INSTALL.txt)
}
pack_matlab_module build-win/mexw64 mexw64 windows-x86_64
pack_matlab_module build/mexa64 mexa64 linux-x86_64

# The Python package: python3 -m build writes the sdist, then the wheel from
# the sdist unpacked in a folder of its own.
(cd python && SOURCE_DATE_EPOCH=$epoch /usr/bin/python3 -m build --no-isolation --outdir "$stage/python" .)
mkdir -p dist/python
cp "$stage/python/$package.tar.gz" "$stage"/python/"$package"-*.whl dist/python/
mapfile -t python_files < <(cd dist && ls python/"$package".tar.gz python/"$package"-*.whl)

(cd dist && sha256sum "$package.tar.gz" "$package-windows-x86_64.zip" "$package-linux-x86_64.zip" \
    "${python_files[@]}" >SHA256SUMS)
echo "release.sh: wrote to dist/:"
(cd dist && cat SHA256SUMS)
