#!/bin/sh
# Builds and runs the Response fuzzer for a bounded time: build.sh [SECONDS]
# (clang's libFuzzer with AddressSanitizer; not part of CI).
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${TMPDIR:-/tmp}/vqx-response-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++2b -O1 -g \
  -fsanitize=fuzzer,address,undefined -I"$root" \
  "$root/internal/localdns/fuzz/response_fuzz.cc" "$root/internal/localdns/response.cc" -o "$out/response_fuzz"
exec "$out/response_fuzz" -max_total_time="${1:-60}" -max_len=600 "$out/corpus"
