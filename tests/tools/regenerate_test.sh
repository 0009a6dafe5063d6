#!/usr/bin/env bash
# A generator in tools/ run into a scratch folder writes exactly the bytes committed from it, so
# that the committed file is what its generator says it is and an edit of either one alone shows.
#
#   regenerate_test.sh SOURCE_DIR favicon|unicode_tables
#
# Exits 77 (skipped) when the run cannot say: no python3, or a Python of another Unicode version
# than the committed tables were made from (its tables differ, rightly).
set -euo pipefail

root=${1:?usage: regenerate_test.sh SOURCE_DIR favicon|unicode_tables}
which=${2:?usage: regenerate_test.sh SOURCE_DIR favicon|unicode_tables}
PYTHON=${PYTHON:-python3}

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v "$PYTHON" >/dev/null || skip "$PYTHON is not installed (scripts/install-deps test)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $which in
  favicon)
    committed=$root/src/server/favicon_data.cpp
    "$PYTHON" "$root/tools/make_favicon.py" --out "$work/favicon_data.cpp"
    generated=$work/favicon_data.cpp
    ;;
  unicode_tables)
    committed=$root/src/text/unicode_tables.cpp
    made_from=$(sed -n '1s/.* from Unicode \([0-9.]*\);.*/\1/p' "$committed")
    [[ -n $made_from ]] || fail "$committed does not name the Unicode version it was made from"
    have=$("$PYTHON" -c 'import unicodedata; print(unicodedata.unidata_version)')
    [[ $have == "$made_from" ]] ||
      skip "$PYTHON has Unicode $have; the committed tables were made from Unicode $made_from"
    "$PYTHON" "$root/tools/unicode_tables_gen.py" > "$work/unicode_tables.cpp"
    generated=$work/unicode_tables.cpp
    ;;
  *)
    fail "no generator named $which"
    ;;
esac

if ! cmp -s "$committed" "$generated"; then
  diff -u "$committed" "$generated" | head -40 >&2 || true
  fail "regenerating ${committed#"$root"/} does not give the committed bytes"
fi
echo "ok: ${committed#"$root"/} is what its generator writes"
