#!/usr/bin/env bash
# Signs an update archive with the Debian `minisign` tool and writes the feed that announces it.
#   scripts/sign-update.sh ARCHIVE SECRET_KEY VERSION URL FEED
# ARCHIVE.minisig gets the trusted comment "version:VERSION file:NAME", which the program checks against the
# feed's version; FEED (latest.json) names URL and carries the signature. minisign asks for the key's password
# when it has one.
set -euo pipefail

if (($# != 5)); then
  echo "usage: $0 ARCHIVE SECRET_KEY VERSION URL FEED" >&2
  exit 2
fi
archive=$1 key=$2 version=$3 url=$4 feed=$5

if ! [[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$ ]]; then
  echo "not a version: $version" >&2
  exit 2
fi
case $(uname -m) in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) echo "no update target for $(uname -m)" >&2; exit 2 ;;
esac

minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "version:$version file:$(basename -- "$archive")"
signature=$(base64 -w0 <"$archive.minisig")
# JSON text: the URL is the only value that may hold a quote or a backslash.
url_json=${url//\\/\\\\}
url_json=${url_json//\"/\\\"}
if [[ $url_json =~ [[:cntrl:]] ]]; then
  echo "the URL holds a control character" >&2
  exit 2
fi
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
