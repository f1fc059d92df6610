#!/usr/bin/env bash
# Signs an update archive with the Debian `minisign` tool and writes the feed that announces it.
#   scripts/sign-update.sh [--config CONFIG] ARCHIVE SECRET_KEY URL FEED
# The version is the one the configuration names (desktop/context/config.json, or CONFIG), the one place it is
# written. ARCHIVE must be the package of that version, named as `cmake --build <build> --target package` names
# it (kestrelon-desktop-VERSION.tar.gz); for any other version nothing is signed. ARCHIVE.minisig gets the trusted
# comment "version:VERSION file:NAME", which the program checks against the feed's version; FEED (latest.json)
# names URL and carries the signature. minisign asks for the key's password when it has one.
set -euo pipefail

here=$(cd -- "$(dirname -- "$0")" && pwd)
config=$here/../desktop/context/config.json
if [[ ${1:-} == --config && $# -ge 2 ]]; then
  config=$2
  shift 2
fi
if (($# != 4)); then
  echo "usage: $0 [--config CONFIG] ARCHIVE SECRET_KEY URL FEED" >&2
  exit 2
fi
archive=$1 key=$2 url=$3 feed=$4

if ! version=$(cmake -DCONFIG="$config" -P "$here/../desktop/cmake/read_version.cmake"); then
  echo "cannot read the version from $config" >&2
  exit 2
fi
name=$(basename -- "$archive")
if ! [[ $name =~ ^kestrelon-desktop-(.+)\.tar(\.gz)?$ ]]; then
  echo "$name is not a package: the package target names it kestrelon-desktop-VERSION.tar.gz" >&2
  exit 2
fi
if [[ ${BASH_REMATCH[1]} != "$version" ]]; then
  echo "version mismatch: $name is the package of version ${BASH_REMATCH[1]}, but $config names version $version;" \
    "pack that version again (cmake --build <build> --target package) or correct the version" >&2
  exit 2
fi
case $(uname -m) in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) echo "no update target for $(uname -m)" >&2; exit 2 ;;
esac

# JSON text: the URL is the only value that may hold a quote or a backslash.
url_json=${url//\\/\\\\}
url_json=${url_json//\"/\\\"}
if [[ $url_json =~ [[:cntrl:]] ]]; then
  echo "the URL holds a control character" >&2
  exit 2
fi

minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "version:$version file:$name"
signature=$(base64 -w0 <"$archive.minisig")
cat >"$feed" <<JSON
{
  "version": "$version",
  "notes": "",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$target": {"url": "$url_json", "signature": "$signature"}
  }
}
JSON
