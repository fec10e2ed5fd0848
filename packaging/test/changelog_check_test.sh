#!/usr/bin/env bash
# tools/release.sh's check of CHANGELOG.md, on small changelogs in a
# temporary folder: which version a release may carry.
#   changelog_check_test.sh PATH/TO/release.sh
set -euo pipefail
release=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME VERSION ok|refused MESSAGE-PART, with the changelog on stdin.
expect() {
    local name=$1 version=$2 want=$3 part=$4 got message
    cat >"$work/CHANGELOG.md"
    if message=$(bash "$release" --check-changelog "$work/CHANGELOG.md" "$version" 2>&1); then
        got=ok
    else
        got=refused
    fi
    if [ "$got" != "$want" ] || [[ "$message" != *"$part"* ]]; then
        echo "FAIL: $name: $got ($message), want $want with \"$part\"" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name: $got"
    fi
}

expect "the version's entry on top" 1.1.0 ok "" <<'LOG'
# Changelog

## 1.1.0 - 2026-12-19

- A change.

## 1.0.0 - 2026-12-18
LOG

expect "Unreleased on top of the version's entry" 1.0.0 refused "1.0.0 is released already" <<'LOG'
# Changelog

## Unreleased

- A change since 1.0.0.

## 1.0.0 - 2026-12-18
LOG

expect "Unreleased, the new version set but not named" 1.1.0 refused 'name the entry "## 1.1.0 - YYYY-MM-DD"' <<'LOG'
## Unreleased

## 1.0.0 - 2026-12-18
LOG

expect "no entry for the version" 1.2.0 refused 'no entry "## 1.2.0 - YYYY-MM-DD"' <<'LOG'
## 1.1.0 - 2026-12-19

## 1.0.0 - 2026-12-18
LOG

expect "an entry without a date" 1.1.0 refused 'no entry "## 1.1.0 - YYYY-MM-DD"' <<'LOG'
## 1.1.0 - soon
LOG

expect "a version like the entry's, but not it" 1.1.0 refused 'no entry' <<'LOG'
## 1.1.0.1 - 2026-12-19

## 1x1x0 - 2026-12-19
LOG

expect "a newer entry above the version's" 1.0.0 refused "is behind" <<'LOG'
## 1.1.0 - 2026-12-19

## 1.0.0 - 2026-12-18
LOG

[ "$failures" -eq 0 ] && echo "changelog_check_test: passed"
exit $((failures > 0))
