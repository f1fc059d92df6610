#!/usr/bin/env bash
# The package target's work, done into a folder of this test's own: the archive's program is stripped, its debug
# file lies beside the archive with the same build id and is named by the program; a version other than the
# configuration's is refused by the packing and by scripts/sign-update.sh, with a text that says so.
#   package_test.sh CMAKE PACKAGE_SCRIPT SIGN_SCRIPT -DBUILD_DIR=… -DVERSION=… … (the package target's settings)
set -euo pipefail
cmake=$1 package=$2 sign=$3
shift 3
settings=("$@")
version=
for setting in "${settings[@]}"; do
  [[ $setting == -DVERSION=* ]] && version=${setting#-DVERSION=}
done

work=$(mktemp -d /tmp/kestrelon-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

archive=$work/out/kestrelon-desktop-$version.tar.gz
debug=$work/out/kestrelon-desktop-$version.debug
mkdir -p "$work/out" "$work/unpacked"
"$cmake" "${settings[@]}" -DSTAGE="$work/stage" -DOUT="$archive" -P "$package" >"$work/pack.log" 2>&1 ||
  { cat "$work/pack.log" >&2; echo "FAILED: the package was not packed" >&2; exit 1; }
[[ -f $archive && -f $debug ]] || { echo "FAILED: no archive or no debug file in $work/out: $(ls "$work/out")" >&2; exit 1; }

tar -xzf "$archive" -C "$work/unpacked"
program=$work/unpacked/bin/kestrelon-desktop
[[ -x $program ]] || fail "the archive holds no program at bin/kestrelon-desktop"
[[ -f $work/unpacked/share/kestrelon-desktop/sounds/notification.wav ]] || fail "the archive holds no sound"

sections=$(readelf -S -W "$program")
if grep -qE '\.debug_|\.symtab' <<<"$sections"; then fail "the archive's program keeps debug sections or symbols"; fi
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
program_id=$(build_id "$program")
debug_id=$(build_id "$debug")
[[ -n $program_id ]] || fail "the archive's program has no build id"
[[ $program_id == "$debug_id" ]] || fail "the debug file's build id '$debug_id' is not the program's '$program_id'"
# Read whole before grep: with pipefail, `grep -q` leaving early fails the pipe by SIGPIPE.
grep -qF "kestrelon-desktop-$version.debug" <<<"$(readelf -p .gnu_debuglink "$program")" ||
  fail "the program does not name its debug file"
grep -qE '\.symtab +SYMTAB' <<<"$(readelf -S -W "$debug")" || fail "the debug file holds no symbols"

# A configuration that names another version than the build was configured for: nothing is packed.
echo '{"package": {"version": "9.9.9"}}' >"$work/other.json"
if "$cmake" "${settings[@]}" -DCONFIG="$work/other.json" -DSTAGE="$work/stage2" -DOUT="$work/out2/x.tar.gz" \
  -P "$package" >"$work/mismatch.log" 2>&1; then
  fail "a build configured for $version packed although the configuration names 9.9.9"
fi
grep -qF "names version 9.9.9, but this build was configured for version $version" <(tr -s ' \n' ' ' <"$work/mismatch.log") ||
  fail "the packing's refusal does not say why: $(cat "$work/mismatch.log")"
[[ ! -e $work/out2 ]] || fail "the refused packing wrote something"

# The signing script takes the configuration's version and signs only the package of that version.
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
cp "$archive" "$work/out/kestrelon-desktop-9.9.9.tar.gz"
if bash "$sign" "$work/out/kestrelon-desktop-9.9.9.tar.gz" "$work/key.sec" https://h/k.tar.gz "$work/feed-9.json" \
  2>"$work/sign-mismatch.log"; then
  fail "the package of 9.9.9 was signed although the configuration names $version"
fi
grep -qF "version mismatch: kestrelon-desktop-9.9.9.tar.gz is the package of version 9.9.9, but" "$work/sign-mismatch.log" ||
  fail "the signing script's refusal does not say why: $(cat "$work/sign-mismatch.log")"
[[ ! -e $work/out/kestrelon-desktop-9.9.9.tar.gz.minisig && ! -e $work/feed-9.json ]] ||
  fail "the refused signing wrote a signature or a feed"

bash "$sign" "$archive" "$work/key.sec" "https://h/kestrelon-desktop-$version.tar.gz" "$work/latest.json" >/dev/null ||
  fail "the package of $version was not signed"
grep -qF "\"version\": \"$version\"" "$work/latest.json" || fail "the feed does not announce $version"
grep -qF "version:$version file:kestrelon-desktop-$version.tar.gz" <<<"$(minisign -V -p "$work/key.pub" -m "$archive" 2>/dev/null)" ||
  fail "the signature does not verify with the signed version"

if ((failures > 0)); then exit 1; fi
echo "package checks passed"
