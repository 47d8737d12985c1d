#!/usr/bin/env bash
# The installed program runs as it is: `cmake --install` into a temporary prefix, then the Debian
# package of the same layout (cpack -G DEB), unpacked. From each, quarvel and both tools answer
# --help, and the tools and media sit where quarvel looks for them beside PREFIX/bin.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check_tree PREFIX: the program directory under PREFIX runs.
check_tree() {
    local prefix=$1 file
    for file in bin/quarvel libexec/quarvel/tools/bin/fennick libexec/quarvel/tools/bin/dorvik \
        share/quarvel/high.ts share/quarvel/low.ts; do
        [[ -s $prefix/$file ]] || fail "$prefix/$file is missing"
    done
    "$prefix/bin/quarvel" -h | grep -q '^Usage: quarvel' || fail "$prefix/bin/quarvel -h"
    "$prefix/libexec/quarvel/tools/bin/fennick" --help | grep -q '^usage: fennick' ||
        fail "$prefix: fennick --help"
    "$prefix/libexec/quarvel/tools/bin/dorvik" --help 2>&1 | grep -qi 'usage' ||
        fail "$prefix: dorvik --help"
    # Nothing of the build tree is needed: the binaries' build directory is out of reach.
    if grep -rlq --binary-files=text "$build/dist" "$prefix/bin" "$prefix/libexec"; then
        fail "$prefix: a binary names the build tree"
    fi
}

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; exit 1; }
check_tree "$scratch/prefix"

if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    (cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log" >&2; exit 1; }
    deb=$(find "$scratch/package" -maxdepth 1 -name 'quarvel_*.deb' | head -n 1)
    if [[ -z $deb ]]; then
        fail "cpack made no .deb"
    else
        depends=$(dpkg-deb -f "$deb" Depends)
        [[ $depends == *libcurl* && $depends == *libssl* ]] ||
            fail "the package's Depends lacks the shared libraries: $depends"
        dpkg-deb -x "$deb" "$scratch/root"
        check_tree "$scratch/root/usr"
    fi
else
    echo "dpkg-deb or dpkg-shlibdeps missing: the Debian package is not checked"
fi
((failures == 0)) || exit 1
echo "install_test: ok"
