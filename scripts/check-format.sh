#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not formatted as .clang-format says;
# with --fix, formats those files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cc' '*.h' '*.c' '*.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "Files above are not formatted; run scripts/check-format.sh --fix." >&2
  exit 1
fi
echo "Formatting checked: ${#files[@]} files."
