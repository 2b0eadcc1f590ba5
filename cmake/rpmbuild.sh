#!/bin/sh
# rpmbuild.sh RECIPE FOLDER EPOCH RPMLINTRC: the RPM of RECIPE built into
# FOLDER/RPMS/ARCH, with RPMLINTRC beside it; SOURCE_DATE_EPOCH is EPOCH
# unless it is set. Run by the build folder's target "rpm".
set -eu

# rpm's own scripts and file lists take its folders apart at blanks: it
# works in a folder of its own, and the package is copied out of it.
work=$(mktemp -d /tmp/procward-rpmbuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$3} rpmbuild --quiet -bb --define "_topdir $work" "$1"
rm -rf "$2"
mkdir -p "$2"
cp -R "$work/RPMS" "$2/"
for dir in "$2"/RPMS/*/; do
    cp "$4" "$dir"
done
