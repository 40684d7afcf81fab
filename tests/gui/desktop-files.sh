#!/usr/bin/env bash
# desktop-files.sh - checks the desktop files in DATA-DIR: the menu entry is
# valid, every icon is a PNG of its folder's size, and the file type, once
# compiled into a private MIME database, names archives ending in ".hfn" and
# only those (the ending's case counts, as it does when unpacking).
# Usage: desktop-files.sh DATA-DIR
set -euo pipefail
data=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "desktop-files: $*" >&2; failed=1; }

desktop-file-validate "$data/huffman.desktop" || fail "huffman.desktop is not valid"
for key in 'Name=' 'Name\[ru\]=' 'Comment=' 'Comment\[ru\]=' 'Icon=huffman$' 'Exec=huffman$'; do
  grep -q "^$key" "$data/huffman.desktop" || fail "huffman.desktop has no line ${key//\\/}"
done

# Width and height stand big-endian at bytes 16 to 23 of a PNG file.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for size in 16 32 48 64 128 256; do
  for icon in apps/huffman.png mimetypes/application-x-hfn.png; do
    file=$data/icons/hicolor/${size}x$size/$icon
    [[ -f $file ]] || { fail "missing: $file"; continue; }
    [[ $(head -c8 "$file" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "not a PNG: $file"
    [[ $(png_size "$file") == "${size}x$size" ]] || fail "$file is $(png_size "$file"), not ${size}x$size"
  done
done

mkdir -p "$work/mime/packages" "$work/files"
cp "$data/hfn.xml" "$work/mime/packages/"
update-mime-database "$work/mime" >/dev/null 2>&1 || fail "update-mime-database refuses hfn.xml"
printf 'x' >"$work/files/report!txt.hfn"
printf 'x' >"$work/files/REPORT!TXT.HFN"
printf 'x' >"$work/files/report.hfn.txt"
export XDG_DATA_DIRS=$work:/usr/share XDG_DATA_HOME=$work/none
content_type() { gio info -a standard::content-type "$1" | sed -n 's/.*standard::content-type: //p'; }
[[ $(content_type "$work/files/report!txt.hfn") == application/x-hfn ]] || fail "report!txt.hfn is no archive"
for name in 'REPORT!TXT.HFN' report.hfn.txt; do
  [[ $(content_type "$work/files/$name") != application/x-hfn ]] || fail "$name is taken for an archive"
done
grep -q '<comment xml:lang="ru">' "$data/hfn.xml" || fail "hfn.xml has no Russian comment"
grep -q '^application/x-hfn:application-x-hfn$' "$work/mime/icons" || fail "the file type has no icon of its own"

[[ $failed -eq 0 ]] && echo "desktop files: valid"
exit $failed
