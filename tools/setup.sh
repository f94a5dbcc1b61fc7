#!/usr/bin/env bash
# Everything quorvend needs on a fresh Debian machine with R: pandoc (which
# R CMD check uses for README.md and NEWS.md) from Debian's packages when it
# is missing and we may install it, then the R packages that are missing.
#
#   bash tools/setup.sh [bench] [dev]
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v pandoc >/dev/null 2>&1; then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing pandoc from Debian's packages"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc; } \
      > setup-apt.log 2>&1 || { cat setup-apt.log >&2; exit 1; }
  else
    echo "pandoc is missing: R CMD check will note that README.md and NEWS.md cannot be checked" >&2
  fi
fi

# The installers' and compilers' output goes to setup.log, shown on failure.
if ! Rscript tools/install-deps.R "$@" > setup.log 2>&1; then
  cat setup.log >&2
  echo "setting up failed; the output above is in setup.log" >&2
  exit 1
fi
echo "set-up done (details in setup.log)"
