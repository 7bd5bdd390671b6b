#!/usr/bin/env bash
# Checks the Debian package that scripts/package made ($VELUNE_PACKAGE_FILE): its control fields, its
# files and their layout, the desktop entry, the AppStream metadata, the manual page, lintian's verdict,
# and that no
# file holds a path of the checkout or the build; then installs this build with `cmake --install`
# under another prefix and DESTDIR and checks the same layout there.
# Arguments: the checkout, this build's folder, the package name, the bundle identifier, the product
# name, the version (all from the manifest, through CMake).
set -uo pipefail
source_dir=$1 build_dir=$2 package_name=$3 app_id=$4 product=$5 version=$6
deb=${VELUNE_PACKAGE_FILE:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() { [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"; }

if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "FAIL: no package: run scripts/package and give its last line as VELUNE_PACKAGE_FILE (got '$deb')" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- control fields -------------------------------------------------------------------------------
check_eq Package "$(dpkg-deb -f "$deb" Package)" "$package_name"
check_eq Version "$(dpkg-deb -f "$deb" Version)" "$version"
check_eq Architecture "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
check_eq Section "$(dpkg-deb -f "$deb" Section)" video
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
depends=$(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//')
# The plug-ins named by hand, and libraries that only dpkg-shlibdeps can have found.
for needed in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl \
  bubblewrap xdg-dbus-proxy libwebkit2gtk-4.1-0 libgtk-3-0 libc6 libssl3 libcurl4; do
  grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(dpkg-deb -f "$deb" Depends)"
done
# No maintainer scripts: installing and removing touch nothing but the package's own files.
check_eq "control members" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's#^\./##' | grep -v '^$' | sort | tr '\n' ' ')" \
  "control md5sums "

# ---- files ----------------------------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
layout() {  # the files under a prefix, one per line, sorted
  local icons="share/icons/hicolor"
  printf '%s\n' bin/velune_desktop "lib/$package_name/web-extensions/libvelune_web_extension.so" \
    "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml" \
    "share/doc/$package_name/copyright" "share/doc/$package_name/changelog.gz" \
    share/man/man1/velune_desktop.1.gz \
    $(for s in 16 32 48 64 128 256; do echo "$icons/${s}x$s/apps/$app_id.png"; done) | sort
}
check_layout() {  # prefix folder, what it is
  check_eq "files of $2" "$(cd "$1" && find . -type f -o -type l | sed 's#^\./##' | sort)" "$(layout)"
  [ -x "$1/bin/velune_desktop" ] || fail "$2: the program is not executable"
  for s in 16 32 48 64 128 256; do
    local icon="$1/share/icons/hicolor/${s}x$s/apps/$app_id.png"
    check_eq "$2: size of the ${s}px icon" "$(identify -format '%wx%h' "$icon" 2>&1)" "${s}x$s"
    # The icon tool's drawing, the same bytes as this build's.
    cmp -s "$icon" "$build_dir/manifest/icons/theme/${s}x$s.png" || fail "$2: the ${s}px icon is not the icon tool's"
  done
}
check_layout "$root/usr" package
[ ! -x "$root/usr/lib/$package_name/web-extensions/libvelune_web_extension.so" ] ||
  fail "the extension module is executable"

# ---- desktop entry and metadata -------------------------------------------------------------------
entry="$root/usr/share/applications/$app_id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
key() { sed -n "s/^$1=//p" "$entry"; }
check_eq Name "$(key Name)" "$product"
check_eq Icon "$(key Icon)" "$app_id"
check_eq StartupWMClass "$(key StartupWMClass)" "$app_id"
exec_program=$(key Exec | cut -d' ' -f1)
[ -x "$root/usr/bin/$exec_program" ] || fail "Exec '$(key Exec)' names no program in usr/bin"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
for wanted in "<id>$app_id</id>" "<name>$product</name>" "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "<release version=\"$version\"" "<content_rating type=\"oars-1.1\""; do
  grep -qF "$wanted" "$metainfo" || fail "metainfo lacks $wanted"
done
zcat "$root/usr/share/doc/$package_name/changelog.gz" | head -n 1 | grep -qF "$package_name ($version)" ||
  fail "the changelog's first entry is not version $version"

# ---- the manual page: man reads it without a warning, and it names what the program reads ----------
page="$root/usr/share/man/man1/velune_desktop.1.gz"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "man warns of the manual page: $man_warnings"
page_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
grep -q '^ *velune_desktop - ' <<<"$page_text" || fail "the manual page's NAME does not name velune_desktop"
# Every environment variable the program's source reads (by getenv, its own environment reader, or
# the XDG folders' helpers), and its configuration file in /etc.
read_names=$(grep -rhoE '(getenv|env)\("[A-Z_]+"|"XDG_[A-Z_]+"' "$source_dir/desktop/src" | sed -E 's/.*"([A-Z_]+)"/\1/'
  sed -nE 's/.*kServiceConfigEnvironment = "([A-Z_]+)".*/\1/p' "$source_dir/desktop/src/network/service_config.h")
for name in $(sort -u <<<"$read_names") "/etc/$package_name/service-config.json"; do
  grep -qF -- "$name" <<<"$page_text" || fail "the manual page does not name $name"
done

# ---- lintian: no error and no warning -------------------------------------------------------------
lintian --fail-on error,warning "$deb" || fail "lintian"

# ---- no path of the checkout or the build in any file, no RPATH/RUNPATH ---------------------------
# The compiler may build a string constant out of 16-byte pieces kept apart from each other, so a path
# compiled in need not appear whole: every 12-byte stretch of each path is looked for too (one of them
# lies within a single piece when the path starts the constant, or anywhere when it is 27 bytes or
# longer). Stretches of the package's own paths are left out: a checkout named after the package
# shares them with what it installs.
own_names="$(cd "$root" && find . | sed 's#^\.##' | tr '\n' ' ') /etc/$package_name/ $app_id"
pieces="$work/path-pieces"
for path in "$source_dir" "$build_dir"; do
  printf '%s\n' "$path"
  for ((i = 0; i + 12 <= ${#path}; i++)); do
    stretch=${path:i:12}
    [[ $own_names == *"$stretch"* ]] || printf '%s\n' "$stretch"
  done
done >"$pieces"
if found=$(grep -r -a -l -F -f "$pieces" "$root"); then
  fail "files hold a path of the checkout or the build: $found (pieces: $(grep -r -a -o -h -F -f "$pieces" "$root" | sort -u | tr '\n' ' '))"
fi
for elf in "$root/usr/bin/velune_desktop" "$root/usr/lib/$package_name/web-extensions/libvelune_web_extension.so"; do
  if readelf -d "$elf" | grep -E 'RPATH|RUNPATH'; then fail "$elf has a library search path"; fi
done

# ---- cmake --install: another prefix, under DESTDIR -----------------------------------------------
DESTDIR="$work/destdir" cmake --install "$build_dir" --prefix /opt/velune-check >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
check_layout "$work/destdir/opt/velune-check" "cmake --install"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
