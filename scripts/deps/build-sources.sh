#!/usr/bin/env bash
# Builds the dependencies that Debian 12 lacks at the versions the program is written against —
# SDL 3.2, Dear ImGui 1.92, VMA 3.2 — from Debian's newer source packages, into a cache prefix per
# package version, and writes deps/deps.cmake naming them for CMake (cmake/deps.cmake reads it).
#
#   scripts/deps/build-sources.sh [--refresh]
#
# Once built, a run only checks the stamps and returns, without network: the versions resolved the
# first time are remembered in deps/versions. --refresh asks the archive for the suites' current
# versions again (a new version gets its own prefix; old prefixes stay until deleted by hand).
# Patches under scripts/deps/patches/<sdl3|imgui|vma>/*.patch are applied in name order after
# Debian's own; a new patch set is built into a prefix of its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
patches_root="$here/patches"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zorv-vuvavu/deps"
export LC_ALL=C

die() { echo "setup: $*" >&2; exit 1; }
say() { echo "setup: $*"; }

refresh=0
for a in "$@"; do
  case "$a" in
    --refresh) refresh=1 ;;
    *) die "build-sources.sh: unknown argument '$a' (only --refresh)" ;;
  esac
done

# name | Debian source package | suite | version series the program is written against
DEPS=(
  "sdl3|libsdl3|trixie|3.2."
  "imgui|imgui|forky|1.92."
  "vma|vulkan-memory-allocator|trixie|3.2."
)

mkdir -p "$cache"
# Two set-ups at once (two build folders configured together) would build into the same prefix.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another set-up to finish building the source dependencies"
  flock 9
fi

# ---------------------------------------------------------------------------------------------
# Stamps, versions and patches

# Hash of a dependency's patch set, computed the same way in cmake/deps.cmake so that CMake can
# tell when the unpacked tree is older than the patches: "<file name> <sha256>\n" per patch, in
# name order, hashed.
patches_hash() {
  local d="$patches_root/$1" f list=""
  if [[ -d "$d" ]]; then
    for f in "$d"/*.patch; do
      [[ -f "$f" ]] || continue
      list+="$(basename "$f") $(sha256sum <"$f" | cut -d' ' -f1)"$'\n'
    done
  fi
  printf '%s' "$list" | sha256sum | cut -d' ' -f1
}
no_patches_hash="$(printf '' | sha256sum | cut -d' ' -f1)"

# name version (an epoch has no place in a path). A dependency with patches of ours gets a prefix per
# patch set, so a set-up with new patches builds beside the tree that builds with the old ones use
# instead of replacing it under them.
prefix_of() {
  local h
  h="$(patches_hash "$1")"
  if [[ "$h" == "$no_patches_hash" ]]; then
    echo "$cache/$1-${2#*:}"
  else
    echo "$cache/$1-${2#*:}-p${h:0:12}"
  fi
}

# A prefix is complete when its stamp (written last) names the same patch set.
complete() {
  local stamp
  stamp="$(prefix_of "$1" "$2")/.zv-complete"
  [[ -f "$stamp" ]] && grep -qx "patches=$(patches_hash "$1")" "$stamp"
}

declare -A VER=()
if [[ -f "$cache/versions" ]]; then
  while read -r name ver; do
    [[ -n "${name:-}" && -n "${ver:-}" ]] && VER[$name]="$ver"
  done <"$cache/versions"
fi

# ---------------------------------------------------------------------------------------------
# The private apt configuration: its own sources list (deb-src only), lists and cache under the
# prefix, so the machine's sources and state are never touched and no root is needed.

apt_dir="$cache/apt"
APT_OPTS=(
  -o "Dir::Etc::SourceList=$apt_dir/zorv-deps.sources"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Acquire::Languages=none"
)
index_ready=0

# Prints the machine's Debian archive entry for its own release as deb822 fields (URIs and, when
# present, Signed-By), from /etc/apt/sources.list.d/*.sources or the one-line lists.
host_archive() {
  local codename="" f
  if [[ -r /etc/os-release ]]; then
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  fi
  [[ -n "$codename" ]] || codename=bookworm
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    # A paragraph of deb or deb-src entries whose suites include the release itself; Signed-By
    # may be a keyring path or an inline key (continuation lines), copied as it stands.
    awk -v want="$codename" '
      function flush() {
        if (!done && enabled != "no" && types ~ /deb/ && (" " suites " ") ~ (" " want " ") && uris != "") {
          split(uris, u, /[ \t]+/)
          print "URIs: " u[1]
          if (signed != "") print "Signed-By:" signed
          done = 1
        }
        types = suites = uris = signed = enabled = last = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (last == "signed-by") signed = signed "\n" $0; next }
      /^[A-Za-z0-9-]+:/ {
        i = index($0, ":"); key = tolower(substr($0, 1, i - 1)); val = substr($0, i + 1)
        last = key
        if (key == "signed-by") { signed = val; next }
        gsub(/^[ \t]+|[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "suites") suites = val
        else if (key == "uris") uris = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f" | { out="$(cat)"; [[ -n "$out" ]] && { echo "$out"; exit 0; }; exit 1; } && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    awk -v want="$codename" '
      $1 != "deb" && $1 != "deb-src" { next }
      {
        i = 2; signed = ""
        if ($2 ~ /^\[/) {
          opts = ""
          for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
          gsub(/[\[\]]/, "", opts)
          n = split(opts, o, /[ \t]+/)
          for (k = 1; k <= n; k++) if (o[k] ~ /^signed-by=/) { signed = substr(o[k], 11); gsub(/,/, " ", signed) }
        }
        if ($(i + 1) == want) {
          print "URIs: " $i
          if (signed != "") print "Signed-By: " signed
          exit 0
        }
      }' "$f" | { out="$(cat)"; [[ -n "$out" ]] && { echo "$out"; exit 0; }; exit 1; } && return 0
  done
  return 1
}

# ensure_index <package> <suite>: writes the private sources list and downloads the Sources
# indexes (checked by apt against the archive keyring through the signed InRelease files). The
# package and suite only name what could not be had when that fails.
ensure_index() {
  ((index_ready)) && return 0
  local archive suites log uri why
  archive="$(host_archive)" ||
    die "could not fetch the source package $1 from $2: no Debian archive entry for this release in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources"
  uri="$(sed -n 's/^URIs: //p' <<<"$archive")"
  suites="$(printf '%s\n' "${DEPS[@]}" | cut -d'|' -f3 | sort -u | tr '\n' ' ')"
  suites="${suites% }"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  {
    echo "# Written by scripts/deps/build-sources.sh from the machine's own Debian archive entry."
    echo "Types: deb-src"
    echo "$archive"
    echo "Suites: $suites"
    echo "Components: main"
  } >"$apt_dir/zorv-deps.sources"
  log="$apt_dir/update.log"
  # apt-get update exits 0 on some failures (an unreachable suite is only a warning); apt's note
  # that it downloads unsandboxed (its _apt user cannot enter a private home) is harmless.
  if ! apt-get "${APT_OPTS[@]}" update >"$log" 2>&1 ||
    grep -v unsandboxed "$log" | grep -qE '^(E|W): |^Err:'; then
    why="$(grep -v unsandboxed "$log" | grep -E '^(E|W): |^Err:' | head -3 | tr '\n' ' ')"
    die "could not fetch the source package $1 from $2: the source index of $suites could not be read from $uri (${why% }); see $log"
  fi
  index_ready=1
}

# resolve <name> <package> <suite> <series>: the version of the package in the suite.
resolve() {
  local name="$1" pkg="$2" suite="$3" series="$4" out ver
  ensure_index "$pkg" "$suite"
  if ! out="$(cd / && apt-get "${APT_OPTS[@]}" source --print-uris "$pkg/$suite" 2>&1)"; then
    die "could not fetch the source package $pkg from $suite: $(grep '^E: ' <<<"$out" | head -2 | tr '\n' ' ')"
  fi
  ver="$(sed -n "s/^Selected version '\([^']*\)' .* for $pkg\$/\1/p" <<<"$out" | head -1)"
  if [[ -z "$ver" ]]; then
    ver="$(grep -o "[^ ]*\.dsc " <<<"$out" | head -1 | sed "s/^${pkg}_//; s/\.dsc \$//")"
  fi
  [[ -n "$ver" ]] || die "could not fetch the source package $pkg from $suite: no version found in the index"
  # The program is written against one release series; a suite that moved on needs a port first.
  [[ "${ver#*:}" == "$series"* ]] ||
    die "the source package $pkg in $suite is now $ver, not the ${series%.}.x series the program is built against"
  VER[$name]="$ver"
}

# fetch <name> <package> <suite>: downloads the package's files into deps/src/<package>_<version>/
# and keeps those whose SHA-256 matches the signed Sources index. The .dsc's own signature is the
# uploader's, whose key a Debian 12 machine lacks, so the index checksums are what vouch for the
# files. Some .dsc files are missing from the mirror: the .orig tarball is enough (see unpack).
fetch() {
  local name="$1" pkg="$2" suite="$3" ver="${VER[$1]}" dl part log out uri file hash have=0
  dl="$cache/src/${pkg}_${ver#*:}"
  if [[ -f "$dl/SHA256SUMS" ]] && (cd "$dl" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1); then
    return 0
  fi
  [[ -d "$dl" ]] && say "the cached files of $pkg $ver no longer match their checksums; fetching them again"
  ensure_index "$pkg" "$suite"
  say "fetching the source package $pkg $ver from $suite"
  part="$dl.part"
  rm -rf "$dl" "$part"
  mkdir -p "$part"
  log="$part/apt.log"
  if ! out="$(cd / && apt-get "${APT_OPTS[@]}" source --print-uris "$pkg=$ver" 2>&1)"; then
    die "could not fetch the source package $pkg from $suite: $(grep '^E: ' <<<"$out" | head -2 | tr '\n' ' ')"
  fi
  # A failed download (a missing .dsc) is judged below by what did arrive.
  (cd "$part" && apt-get "${APT_OPTS[@]}" source --download-only "$pkg=$ver") >"$log" 2>&1 || true
  : >"$part/SHA256SUMS.new"
  while read -r uri file _size hash; do
    [[ "$uri" == \'*\' && "$hash" == SHA256:* ]] || continue
    hash="${hash#SHA256:}"
    if [[ -f "$part/$file" ]]; then
      if [[ "$(sha256sum <"$part/$file" | cut -d' ' -f1)" == "$hash" ]]; then
        echo "$hash  $file" >>"$part/SHA256SUMS.new"
        [[ "$file" == *.orig.tar.* ]] && have=1
      else
        rm -f "$part/$file"
        echo "setup: $file does not match the SHA-256 of the signed index; discarded" >&2
      fi
    fi
  done <<<"$out"
  if ((!have)); then
    die "could not fetch the source package $pkg from $suite: $(grep -E '^(E|Err):' "$log" | head -3 | tr '\n' ' ')(see $log)"
  fi
  mv "$part/SHA256SUMS.new" "$part/SHA256SUMS"
  mv "$part" "$dl"
}

# unpack <name> <package> <dest>: the source tree with Debian's patches, then ours, applied.
unpack() {
  local name="$1" pkg="$2" dest="$3" ver="${VER[$1]}" dl tmp dsc orig debtar top p line
  dl="$cache/src/${pkg}_${ver#*:}"
  tmp="$dest.unpack"
  rm -rf "$tmp" "$tmp.log" "$tmp.patch.log" "$dest"
  mkdir -p "$tmp"
  dsc="$(grep -o '[^ ]*\.dsc$' "$dl/SHA256SUMS" || true)"
  orig="$(grep -o '[^ ]*\.orig\.tar\.[a-z0-9]*$' "$dl/SHA256SUMS" | head -1)"
  debtar="$(grep -o '[^ ]*\.debian\.tar\.[a-z0-9]*$' "$dl/SHA256SUMS" || true)"
  if [[ -n "$dsc" && -n "$debtar" ]] &&
    dpkg-source --no-copy -x "$dl/$dsc" "$tmp/src" >"$tmp.log" 2>&1; then
    top="$tmp/src"
  else
    # No usable .dsc: the upstream tarball, then Debian's patches from its debian tarball.
    rm -rf "$tmp" && mkdir -p "$tmp/x"
    tar -xf "$dl/$orig" -C "$tmp/x" || die "could not unpack $orig"
    top="$(find "$tmp/x" -mindepth 1 -maxdepth 1)"
    [[ "$(wc -l <<<"$top")" == 1 && -d "$top" ]] || top="$tmp/x"
    if [[ -n "$debtar" ]]; then
      tar -xf "$dl/$debtar" -C "$top" || die "could not unpack $debtar"
      if [[ -f "$top/debian/patches/series" ]]; then
        while read -r line; do
          p="${line%%#*}"; p="${p%% *}"
          [[ -n "$p" ]] || continue
          patch -d "$top" -p1 -s -N --no-backup-if-mismatch <"$top/debian/patches/$p" >/dev/null ||
            die "Debian's patch $p does not apply to $orig"
        done <"$top/debian/patches/series"
      fi
    fi
  fi
  if [[ -d "$patches_root/$name" ]]; then
    for p in "$patches_root/$name"/*.patch; do
      [[ -f "$p" ]] || continue
      # No fuzz: a hunk whose context moved in a new upstream release must fail, not land
      # somewhere near.
      patch -d "$top" -p1 -s -N -F0 --no-backup-if-mismatch <"$p" >"$tmp.patch.log" 2>&1 || {
        cat "$tmp.patch.log" >&2
        die "the patch $p does not apply to $pkg $ver"
      }
    done
  fi
  mv "$top" "$dest"
  rm -rf "$tmp" "$tmp.log" "$tmp.patch.log"
}

write_stamp() {
  printf 'version=%s\npatches=%s\n' "${VER[$1]}" "$(patches_hash "$1")" >"$(prefix_of "$1" "${VER[$1]}")/.zv-complete"
}

# ---------------------------------------------------------------------------------------------
# Building each dependency

build_sdl3() {
  local prefix="$1" src="$cache/build/sdl3-src" bld="$cache/build/sdl3" log="$cache/build/sdl3.log" cfg def missing=()
  say "building SDL ${VER[sdl3]} (about a minute and a half)"
  rm -rf "$prefix" "$bld" "$src"
  mkdir -p "$cache/build"
  unpack sdl3 libsdl3 "$src"
  # Tests and examples off; the back ends the program relies on are asked for explicitly and
  # checked below, since SDL quietly leaves out one whose development files are missing.
  if ! cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_DOCS=OFF \
      -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_ALSA=ON -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON \
      -DSDL_LIBUDEV=ON -DSDL_HIDAPI=ON -DSDL_HIDAPI_JOYSTICK=ON -DSDL_VIRTUAL_JOYSTICK=ON \
      -DSDL_VULKAN=ON >"$log" 2>&1; then
    tail -20 "$log" >&2
    die "could not configure SDL ${VER[sdl3]} (see $log)"
  fi
  cfg="$(find "$bld" -path '*build_config/SDL_build_config.h' | head -1)"
  for def in SDL_VIDEO_DRIVER_X11 SDL_VIDEO_DRIVER_WAYLAND SDL_AUDIO_DRIVER_ALSA \
      SDL_AUDIO_DRIVER_PULSEAUDIO SDL_AUDIO_DRIVER_PIPEWIRE HAVE_LIBUDEV_H SDL_JOYSTICK_HIDAPI \
      SDL_VIDEO_VULKAN; do
    grep -q "^#define $def " "$cfg" 2>/dev/null || missing+=("$def")
  done
  ((${#missing[@]} == 0)) ||
    die "SDL ${VER[sdl3]} was configured without ${missing[*]}: its Debian build packages are missing (run scripts/setup.sh; see $log)"
  if ! cmake --build "$bld" >>"$log" 2>&1 || ! cmake --install "$bld" >>"$log" 2>&1; then
    grep -E 'error|FAILED' "$log" | head -20 >&2
    die "could not build SDL ${VER[sdl3]} (see $log)"
  fi
  [[ -f "$prefix/lib/cmake/SDL3/SDL3Config.cmake" ]] || die "SDL ${VER[sdl3]} installed no CMake package (see $log)"
  rm -rf "$bld" "$src"
}

# Dear ImGui is compiled into our build (cmake/deps.cmake): the prefix is the patched tree.
build_imgui() {
  say "unpacking Dear ImGui ${VER[imgui]}"
  unpack imgui imgui "$1"
  [[ -f "$1/imgui.h" && -f "$1/backends/imgui_impl_sdl3.cpp" ]] ||
    die "Dear ImGui ${VER[imgui]} lacks imgui.h or its SDL3 back end"
}

# VMA is one header.
build_vma() {
  say "unpacking Vulkan Memory Allocator ${VER[vma]}"
  unpack vma vulkan-memory-allocator "$1"
  [[ -f "$1/include/vk_mem_alloc.h" ]] || die "VMA ${VER[vma]} lacks include/vk_mem_alloc.h"
}

for row in "${DEPS[@]}"; do
  IFS='|' read -r name pkg suite series <<<"$row"
  if ((refresh)) || [[ -z "${VER[$name]:-}" ]]; then
    resolve "$name" "$pkg" "$suite" "$series"
  fi
  ver="${VER[$name]}"
  complete "$name" "$ver" && continue
  fetch "$name" "$pkg" "$suite"
  prefix="$(prefix_of "$name" "$ver")"
  rm -rf "$prefix"
  "build_$name" "$prefix"
  write_stamp "$name"
done

# Remember the versions for the next, offline run.
for row in "${DEPS[@]}"; do
  name="${row%%|*}"
  echo "$name ${VER[$name]}"
done >"$cache/versions.new"
mv "$cache/versions.new" "$cache/versions"

# ---------------------------------------------------------------------------------------------
# deps.cmake, rewritten only when its text changes so that CMake does not reconfigure needlessly.

cmq() { local s="$1"; s="${s//\\/\\\\}"; s="${s//\"/\\\"}"; s="${s//\$/\\\$}"; printf '"%s"' "$s"; }
{
  echo "# Written by scripts/deps/build-sources.sh: the dependencies built from Debian's source"
  echo "# packages. cmake/deps.cmake turns these into targets."
  echo "set(ZV_SDL3_VERSION $(cmq "${VER[sdl3]}"))"
  echo "set(ZV_SDL3_DIR $(cmq "$(prefix_of sdl3 "${VER[sdl3]}")/lib/cmake/SDL3"))"
  echo "set(ZV_SDL3_PATCHES_SHA256 $(cmq "$(patches_hash sdl3)"))"
  echo "set(ZV_IMGUI_VERSION $(cmq "${VER[imgui]}"))"
  echo "set(ZV_IMGUI_DIR $(cmq "$(prefix_of imgui "${VER[imgui]}")"))"
  echo "set(ZV_IMGUI_PATCHES_SHA256 $(cmq "$(patches_hash imgui)"))"
  echo "set(ZV_VMA_VERSION $(cmq "${VER[vma]}"))"
  echo "set(ZV_VMA_INCLUDE_DIR $(cmq "$(prefix_of vma "${VER[vma]}")/include"))"
  echo "set(ZV_VMA_PATCHES_SHA256 $(cmq "$(patches_hash vma)"))"
} >"$cache/deps.cmake.new"
if cmp -s "$cache/deps.cmake.new" "$cache/deps.cmake"; then
  rm -f "$cache/deps.cmake.new"
else
  mv "$cache/deps.cmake.new" "$cache/deps.cmake"
  say "SDL ${VER[sdl3]}, Dear ImGui ${VER[imgui]} and VMA ${VER[vma]} are ready; wrote $cache/deps.cmake"
fi
