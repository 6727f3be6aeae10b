#!/usr/bin/env bash
# Fails, naming the files, when clang-format would change any C or C++ file
# that git tracks or would add (untracked and not ignored), so a new file is
# checked before its first commit. Run scripts/check_format.sh --fix to
# format them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for all files; each change it would make is a warning line
# that starts with the file's name.
if ! out=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "clang-format would change these files (scripts/check_format.sh --fix):"
  grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /'
  exit 1
fi
echo "format: ${#files[@]} files as clang-format writes them"
