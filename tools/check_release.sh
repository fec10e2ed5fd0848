#!/usr/bin/env bash
# Checks the bundles that tools/release.sh wrote to dist/, each as a user gets
# it, each in a fresh temporary folder:
# - SHA256SUMS matches the three bundles;
# - the Octave package installs with pkg install into a package folder of its
#   own, shows its description with pkg describe, loads with pkg load, shows
#   the version in help tavrel, passes pkg test (the Octave tests of
#   gateway/test/ that it ships, run on the installed module), runs demo
#   tavrel (the segmentation example, which leaves neither its pictures nor
#   the path changed behind) and shows citation tavrel;
# - each MATLAB zip holds exactly its module, tavrel.m, Contents.m, LICENSE
#   and INSTALL.txt (CRLF line ends in the Windows zip); Contents.m and
#   tavrel.m name the version; its module has no debug sections (and on
#   Linux no symbol table beyond the dynamic one) and passes the loader
#   program's tables (the Windows module under Wine), beside the stand-in
#   host of the build folder, and the check of its export and import tables.
# Runs after tools/release.sh, whose build folders hold the loader programs.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
package=tavrel-$version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== SHA256SUMS"
(cd dist && sha256sum --check SHA256SUMS)

echo "== $package.tar.gz: pkg install, describe, load, test, demo, citation"
# From the temporary folder, where pkg test writes its log.
root=$PWD
(cd "$work" && octave-cli --no-gui --norc --quiet --eval "
  pkg ('prefix', '$work/octave-packages', '$work/octave-packages');
  pkg ('local_list', '$work/octave_packages');
  started = tic ();
  pkg ('install', '-local', '$root/dist/$package.tar.gz');
  printf ('pkg install: %.0f s\n', toc (started));
  pkg ('describe', 'tavrel');
  pkg ('load', 'tavrel');
  module = which ('tavrel');
  if (isempty (strfind (module, '$work/octave-packages')) || ! strcmp (module(end-3:end), '.mex'))
    error ('tavrel resolves to %s, not to the installed package''s module', module);
  end
  text = help ('tavrel');
  if (isempty (strfind (text, 'tavrel version $version')))
    error ('help tavrel does not name version $version');
  end

  report = evalc ('pkg (\"test\", \"tavrel\")');
  disp (report);
  passed = regexp (report, 'PASS\s+(\d+)', 'tokens', 'once');
  failed = regexp (report, 'FAIL\s+(\d+)', 'tokens', 'once');
  if (isempty (passed) || str2double (passed{1}) == 0 || str2double (failed{1}) != 0)
    error ('pkg test tavrel did not pass its tests');
  end

  before = path ();
  started = tic ();
  shown = evalc ('demo tavrel');
  disp (shown);
  printf ('demo tavrel: %.0f s\n', toc (started));
  pictures = regexp (shown, 'pictures: (\S+)', 'tokens', 'once');
  if (isempty (strfind (shown, 'same labels from both: yes')) || isempty (pictures))
    error ('demo tavrel did not run the segmentation example to its end');
  end
  if (exist (pictures{1}, 'dir') || ! strcmp (path (), before))
    error ('demo tavrel left its pictures in %s or the path changed', pictures{1});
  end

  cited = evalc ('citation tavrel');
  disp (cited);
  if (isempty (strfind (cited, 'version $version')))
    error ('citation tavrel does not name version $version');
  end
  printf ('%s: installed as %s, described, tested, demonstrated, cited\n', '$package', module);
")

# Unzips a MATLAB bundle into its own folder and checks its file list:
# unpack_matlab_zip PLATFORM SUFFIX; prints the folder.
unpack_matlab_zip() {
    local platform=$1 suffix=$2 dir=$work/$1
    mkdir -p "$dir"
    unzip -q "dist/$package-$platform.zip" -d "$dir"
    local files expected
    files=$(cd "$dir" && ls | LC_ALL=C sort | tr '\n' ' ')
    expected=$(printf '%s\n' Contents.m INSTALL.txt LICENSE "tavrel.$suffix" tavrel.m | LC_ALL=C sort | tr '\n' ' ')
    if [ "$files" != "$expected" ]; then
        echo "check_release.sh: $package-$platform.zip holds $files" >&2
        exit 1
    fi
    grep -q "tavrel version $version" "$dir/tavrel.m"
    grep -q "^% Version $version " "$dir/Contents.m"
    echo "$dir"
}

# Fails unless every line of a file ends as asked: line_ends FILE crlf|lf
line_ends() {
    local lines crlf
    lines=$(wc -l <"$1")
    crlf=$(grep -c $'\r$' "$1" || true)
    if { [ "$2" = crlf ] && [ "$crlf" -ne "$lines" ]; } || { [ "$2" = lf ] && [ "$crlf" -ne 0 ]; }; then
        echo "check_release.sh: $1 has $crlf CRLF line ends in $lines lines, want $2 only" >&2
        exit 1
    fi
}

echo "== $package-windows-x86_64.zip: the loader tables under Wine, the module tables"
cmake --build build-win --target module_loader_tests >/dev/null
dir=$(unpack_matlab_zip windows-x86_64 mexw64)
line_ends "$dir/INSTALL.txt" crlf
if x86_64-w64-mingw32-objdump -h "$dir/tavrel.mexw64" | grep -q ' \.debug_'; then
    echo "check_release.sh: tavrel.mexw64 carries debug sections" >&2
    exit 1
fi
cp build-win/mexw64/module_loader_tests.exe build-win/mexw64/libmx.dll build-win/mexw64/libmex.dll "$dir/"
cmake/wine-run.sh build-win/wine-prefix "$dir/module_loader_tests.exe" --gtest_brief=1
gateway/windows/check_module_tables.sh x86_64-w64-mingw32-objdump "$dir/tavrel.mexw64"

echo "== $package-linux-x86_64.zip: the loader tables through dlopen, the module tables"
cmake --build build --target module_loader_tests >/dev/null
dir=$(unpack_matlab_zip linux-x86_64 mexa64)
line_ends "$dir/INSTALL.txt" lf
if readelf -S -W "$dir/tavrel.mexa64" | grep -qE ' \.(symtab|debug_)'; then
    echo "check_release.sh: tavrel.mexa64 carries a symbol table or debug sections" >&2
    exit 1
fi
cp build/mexa64/module_loader_tests "$dir/"
"$dir/module_loader_tests" --gtest_brief=1
gateway/linux/check_module_tables.sh --matlab "$dir/tavrel.mexa64"

echo "check_release.sh: every bundle checked"
