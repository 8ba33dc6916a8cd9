#!/usr/bin/env bash
# Fails when a file of the repository names an absolute path of a machine (a home, a work
# folder, a mount): shared files are named relative to the repository's root
# (../shared/...) or by an environment variable, so that every clone finds them.
set -euo pipefail
cd "$(dirname "$0")/.."
if found=$(git ls-files -z | xargs -0 grep -nIE '(^|[^.[:alnum:]_~-])/(work|home|root|Users|mnt)/' --); then
  echo "check-paths: absolute machine paths in the repository:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-paths: no absolute machine path in $(git ls-files | wc -l) files"
