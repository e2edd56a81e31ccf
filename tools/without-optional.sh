#!/usr/bin/env bash
# Runs a command as on a machine without the optional R packages: R sees a
# view of its libraries (links to every installed package but those hidden)
# and none of the site or user libraries themselves.
#
#   tools/without-optional.sh VIEWDIR command [args...]
#
# HIDE lists the hidden packages (default: every package that lormet only
# suggests, but testthat and its helpers, which the tests need).
set -euo pipefail
view=$1; shift
hide=${HIDE:-$(Rscript -e 'd <- read.dcf("DESCRIPTION", "Suggests")[1, 1]
  p <- trimws(sub("[(].*", "", strsplit(d, ",")[[1]]))
  cat(setdiff(p, c("testthat", "withr", "callr", "cli")))')}
rm -rf "$view" && mkdir -p "$view"
libs=$(Rscript -e 'cat(setdiff(.libPaths(), .Library), sep = "\n")')
for lib in $libs; do
  for pkg in "$lib"/*; do
    name=$(basename "$pkg")
    [ -e "$view/$name" ] && continue
    case " $hide " in *" $name "*) continue ;; esac
    [ -f "$pkg/DESCRIPTION" ] && ln -s "$pkg" "$view/$name"
  done
done
echo "hidden from R: $hide"
export R_PROFILE_USER=/dev/null
export R_LIBS_SITE="$view" R_LIBS_USER="$view" R_LIBS=""
exec "$@"
