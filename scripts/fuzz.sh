#!/usr/bin/env bash
# Fuzzes the URL parser and the loopback HTTP server's request reader with libFuzzer (clang from Debian), each
# for a bounded time. Not part of CI; run it by hand, as root on Debian 12 the first time (it installs clang).
#   bash scripts/fuzz.sh [seconds per target, default 60]
# Crashing inputs are written to build-fuzz/ and the run stops with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

packages=(clang-19 libclang-rt-19-dev libicu-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} — run as root, or install them first" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

out=build-fuzz
mkdir -p "$out"
# clang 19 is the first of Debian's clangs whose C++23 mode gives libstdc++ its std::expected.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -Ishell/include -Ishell/src)
clang++-19 "${flags[@]}" scripts/fuzz/url_fuzz.cpp shell/src/web/url.cpp $(pkg-config --libs icu-uc) \
  -o "$out/url_fuzz"
clang++-19 "${flags[@]}" scripts/fuzz/http_request_fuzz.cpp shell/src/net/http_request.cpp \
  -o "$out/http_request_fuzz"

# Seeds: the URL corpus of the differential, one input a file, and a few request heads.
seeds_url="$out/seeds-url"
seeds_http="$out/seeds-http"
rm -rf "$seeds_url" "$seeds_http"
mkdir -p "$seeds_url" "$seeds_http" "$out/corpus-url" "$out/corpus-http"
n=0
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  printf '%s' "$line" > "$seeds_url/$((n++))"
done < shell/src/web/url_differential/corpus.txt
printf 'GET /cb?code=1 HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n' > "$seeds_http/get"
printf 'POST /x HTTP/1.0\nContent-Length: 3\n\nabc' > "$seeds_http/post"
printf '\r\nHEAD * HTTP/1.1\r\nHost: a\r\nX: \t v \r\n\r\n' > "$seeds_http/head"

run() {
  local target=$1 corpus=$2 seeds=$3
  echo "== $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -max_len=8192 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "$seeds"
}
run url_fuzz "$out/corpus-url" "$seeds_url"
run http_request_fuzz "$out/corpus-http" "$seeds_http"
