#!/usr/bin/env bash
# tools/release.sh's NEWS of the Octave package, from a small changelog: the
# entries without the preamble, without a marked bullet (its continuation
# lines included) and without a marked group (its paragraph of two lines and
# every bullet up to the next paragraph); the rest as written.
#   news_test.sh PATH/TO/release.sh
set -euo pipefail
release=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CHANGELOG.md" <<'LOG'
# Changelog

How the entries are written, for developers.

## 1.1.0 - 2026-12-19

- A user's line,
  continued.
- A developer's line, <!-- not in NEWS -->
  continued.
- A user's line after it.

A group for developers, <!-- not in NEWS -->
on two lines:

- left out,
  also this line.
- left out too.

A group for users,
on two lines:

- kept.

## 1.0.0 - 2026-12-18

- The first release. <!-- not in NEWS -->
- Its user's line.
LOG

cat >"$work/want" <<'NEWS'
## 1.1.0 - 2026-12-19

- A user's line,
  continued.
- A user's line after it.

A group for users,
on two lines:

- kept.

## 1.0.0 - 2026-12-18

- Its user's line.
NEWS

bash "$release" --news "$work/CHANGELOG.md" >"$work/got"
if ! diff -u "$work/want" "$work/got"; then
    echo "FAIL: the NEWS differs from the changelog's user-visible lines" >&2
    exit 1
fi
echo "ok: the NEWS holds the user-visible lines"
