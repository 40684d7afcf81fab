#!/usr/bin/env bash
# metainfo.sh - installs BUILD-DIR into a private prefix and checks the
# window's AppStream metainfo there: appstreamcli finds nothing to say about
# the file or about the tree around it, not even a pedantic note (its launchable is the installed menu
# entry), every program it says it provides is installed, its file type is
# one the installed MIME package declares, and its release is VERSION.
# Usage: metainfo.sh CMAKE BUILD-DIR VERSION
set -euo pipefail
cmake=$1 build=$2 version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() { echo "metainfo: $*" >&2; failed=1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
file=$prefix/share/metainfo/org.hfn.huffman.metainfo.xml
[[ -f $file ]] || { echo "metainfo: not installed: share/metainfo/org.hfn.huffman.metainfo.xml" >&2; exit 1; }

# Notes and pedantic remarks leave the status 0: any issue line counts.
clean() {
  local said
  said=$(appstreamcli "$@" 2>&1) && ! grep -qE '^ *[EWIP]: ' <<<"$said" && return 0
  echo "$said" >&2
  return 1
}
clean validate --no-net --pedantic --explain "$file" || fail "appstreamcli validate finds fault with it"
clean validate-tree --no-net --pedantic --explain "$prefix" || fail "appstreamcli validate-tree finds fault with the installed tree"

# The values of one element, one a line.
values() { sed -n "s|.*<$1>\\([^<]*\\)</$1>.*|\\1|p" "$file"; }
[[ $(values id) == org.hfn.huffman ]] || fail "its id is not the file's name"
[[ $(values project_license) == MIT ]] || fail "the project's licence is not MIT"
launchable=$(sed -n 's|.*<launchable type="desktop-id">\([^<]*\)</launchable>.*|\1|p' "$file")
[[ -f $prefix/share/applications/$launchable ]] || fail "its launchable $launchable is not installed"
binaries=$(values binary | sort | tr '\n' ' ')
[[ $binaries == "hfn huffman " ]] || fail "it provides the programs ${binaries% }, not hfn and huffman"
for binary in $binaries; do
  [[ -x $prefix/bin/$binary ]] || fail "the program $binary it provides is not installed"
done
for type in $(values mediatype); do
  grep -qF "<mime-type type=\"$type\">" "$prefix"/share/mime/packages/*.xml \
    || fail "the file type $type it provides is declared by no installed MIME package"
done
[[ -n $(values mediatype) ]] || fail "it provides no file type"
for element in name summary; do
  grep -q "<$element xml:lang=\"ru\">" "$file" || fail "no Russian $element"
done
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\">" "$file" \
  || fail "no dated release $version"

[[ $failed -eq 0 ]] && echo "metainfo: valid"
exit $failed
