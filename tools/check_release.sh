#!/usr/bin/env bash
# Checks the bundles that tools/release.sh wrote to dist/, each as a user gets
# it, each in a fresh temporary folder:
# - SHA256SUMS matches the three bundles;
# - the Octave package installs with pkg install into a package folder of its
#   own, loads with pkg load, shows the version in help tavrel, and passes the
#   Octave tests of the module (gateway/test/*_test.m);
# - each MATLAB zip holds exactly its module, tavrel.m, LICENSE and
#   INSTALL.txt; its module passes the loader program's tables (the Windows
#   module under Wine), beside the stand-in host of the build folder, and the
#   check of its export and import tables.
# Runs after tools/release.sh, whose build folders hold the loader programs.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
package=tavrel-$version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== SHA256SUMS"
(cd dist && sha256sum --check SHA256SUMS)

echo "== $package.tar.gz: pkg install, pkg load, the Octave tests"
tests=$(cd gateway/test && ls ./*_test.m | sed 's|^\./||; s|\.m$||' | tr '\n' ' ')
octave-cli --no-gui --norc --quiet --eval "
  pkg ('prefix', '$work/octave-packages', '$work/octave-packages');
  pkg ('local_list', '$work/octave_packages');
  pkg ('install', '-local', '$PWD/dist/$package.tar.gz');
  pkg ('load', 'tavrel');
  module = which ('tavrel');
  if (isempty (strfind (module, '$work/octave-packages')) || ! strcmp (module(end-3:end), '.mex'))
    error ('tavrel resolves to %s, not to the installed package''s module', module);
  end
  text = help ('tavrel');
  if (isempty (strfind (text, 'tavrel version $version')))
    error ('help tavrel does not name version $version');
  end
  addpath ('$PWD/gateway/test');
  for name = strsplit (strtrim ('$tests'))
    feval (name{1});
  end
  printf ('%s: installed as %s, every test passed\n', '$package', module);
"

# Unzips a MATLAB bundle into its own folder and checks its file list:
# unpack_matlab_zip PLATFORM SUFFIX; prints the folder.
unpack_matlab_zip() {
    local platform=$1 suffix=$2 dir=$work/$1
    mkdir -p "$dir"
    unzip -q "dist/$package-$platform.zip" -d "$dir"
    local files expected
    files=$(cd "$dir" && ls | LC_ALL=C sort | tr '\n' ' ')
    expected=$(printf '%s\n' INSTALL.txt LICENSE "tavrel.$suffix" tavrel.m | LC_ALL=C sort | tr '\n' ' ')
    if [ "$files" != "$expected" ]; then
        echo "check_release.sh: $package-$platform.zip holds $files" >&2
        exit 1
    fi
    grep -q "tavrel version $version" "$dir/tavrel.m"
    echo "$dir"
}

echo "== $package-windows-x86_64.zip: the loader tables under Wine, the module tables"
cmake --build build-win --target module_loader_tests >/dev/null
dir=$(unpack_matlab_zip windows-x86_64 mexw64)
cp build-win/mexw64/module_loader_tests.exe build-win/mexw64/libmx.dll build-win/mexw64/libmex.dll "$dir/"
cmake/wine-run.sh build-win/wine-prefix "$dir/module_loader_tests.exe" --gtest_brief=1
gateway/windows/check_module_tables.sh x86_64-w64-mingw32-objdump "$dir/tavrel.mexw64"

echo "== $package-linux-x86_64.zip: the loader tables through dlopen, the module tables"
cmake --build build --target module_loader_tests >/dev/null
dir=$(unpack_matlab_zip linux-x86_64 mexa64)
cp build/mexa64/module_loader_tests "$dir/"
"$dir/module_loader_tests" --gtest_brief=1
gateway/linux/check_module_tables.sh --matlab "$dir/tavrel.mexa64"

echo "check_release.sh: every bundle checked"
