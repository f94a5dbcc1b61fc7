#!/usr/bin/env bash
# Everything quorvend needs on a fresh Debian machine with R.
#
# As root with apt-get, the R packages that Debian ships as binaries (and
# pandoc, which R CMD check uses for README.md and NEWS.md) come from
# Debian's packages, waiting for the apt lock rather than failing; what is
# still missing or too old is then taken from the repository R is
# configured with. Without root, everything missing is compiled from that
# repository, which can take half an hour.
#
# Each step prints one line as it starts; the details are appended to
# setup-apt.log and setup.log, each run under a dated header.
#
#   bash tools/setup.sh [bench] [dev]
set -euo pipefail
cd "$(dirname "$0")/.."

stamp() { printf '\n==== %s: bash tools/setup.sh %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$*"; }
stamp "$@" >> setup-apt.log
stamp "$@" >> setup.log

# R package -> Debian package, for what every run needs and for the extras.
debs="r-cran-rcpp r-cran-rcpparmadillo r-cran-rspectra r-cran-matrix r-cran-slam r-cran-testthat r-cran-janeaustenr"
for extra in "$@"; do
  case "$extra" in
    bench) debs="$debs r-cran-rcppeigen r-cran-irlba" ;;
    dev) debs="$debs r-cran-roxygen2" ;;
  esac
done
command -v pandoc >/dev/null 2>&1 || debs="$debs pandoc"
# the DelayedArray, HDF5 and 10x inputs, and the BiocSingular and scater backend
bioc="r-bioc-delayedarray r-bioc-hdf5array r-bioc-rhdf5 r-bioc-biocsingular r-bioc-singlecellexperiment r-bioc-scater r-bioc-scran"

if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  apt_opts="-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3"
  # the packages of its arguments that are not installed yet
  not_installed() {
    for d in "$@"; do
      dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$d"
    done
  }
  wanted=$(not_installed $debs)
  if [ -n "$wanted" ]; then
    echo "Installing from Debian's packages:$wanted (about a minute; log: setup-apt.log)"
    if ! { apt-get $apt_opts update -qq &&
           DEBIAN_FRONTEND=noninteractive apt-get $apt_opts install -y -q --no-install-recommends $wanted; } \
         >> setup-apt.log 2>&1; then
      # A package that this Debian does not have is taken from R's repository below.
      echo "  some Debian packages could not be installed (see setup-apt.log); the rest comes from R's repository"
    fi
  fi
  # Bioconductor's packages stay optional (their tests skip without them):
  # taken where Debian has them, in a call of their own, so that their
  # absence costs nothing else.
  wanted=$(not_installed $bioc)
  if [ -n "$wanted" ]; then
    echo "Installing Bioconductor's packages from Debian's packages:$wanted (log: setup-apt.log)"
    { apt-get $apt_opts update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get $apt_opts install -y -q --no-install-recommends $wanted; } \
      >> setup-apt.log 2>&1 || echo "  Bioconductor's packages could not be installed: their tests will skip"
  fi
elif ! command -v pandoc >/dev/null 2>&1; then
  echo "pandoc is missing and this is not root: R CMD check will note that README.md and NEWS.md cannot be checked" >&2
fi

missing=$(Rscript tools/install-deps.R --missing "$@" 2>> setup.log || true)
if [ -n "$missing" ]; then
  echo "Compiling from R's repository: $missing (minutes each; log: setup.log)"
fi
if ! Rscript tools/install-deps.R "$@" >> setup.log 2>&1; then
  tail -n 40 setup.log >&2
  echo "setting up failed; the whole output is in setup.log" >&2
  exit 1
fi
echo "set-up done (details in setup.log)"
