#!/usr/bin/env bash
# Builds the client's libFuzzer target with clang (ASan and UBSan on) into
# build-fuzz/client/ and runs it for SECONDS seconds, starting from a
# temporary copy of its seed corpus so the committed one stays as is.
#   client/fuzz/run.sh [SECONDS] [extra libFuzzer arguments]   (default 60)
#   FUZZ_CLIENT_DRAW=0 client/fuzz/run.sh 600    (message handling only, faster)
# Exits non-zero when the target fails to build or finds a crash; the
# crashing input is left in build-fuzz/client/artifacts/.
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzz_dir="$root/client/fuzz"
out="$root/build-fuzz/client"
cxx=${FUZZ_CXX:-clang++-14}
sdl=${PEGLASH_DEPS:-/var/cache/peglash}/sdl3
mkdir -p "$out/obj" "$out/artifacts" "$out/logs"

# The same floating-point rules as the CMake build: the prediction relies on
# goat_step giving the server's bits.
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror -ffp-contract=off
        -fno-fast-math -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -I"$root" -I"$root/sim" -I"$sdl/include")

# Every client module but main.cpp, and the simulation; the target brings its
# own network layer. The simulation has tests and a trace of its own and is
# built without coverage feedback: the local match's bots would otherwise
# take most of each run and steer the fuzzer towards their own branches.
# Objects are rebuilt when their source or any header of the client or the
# simulation is newer.
sources=()
for file in "$root"/client/*.cpp "$root"/sim/*.cpp; do
    [[ $(basename "$file") == main.cpp ]] && continue
    sources+=("$file")
done
newest_header=$(ls -t "$root"/client/*.h "$root"/sim/*.h "$root"/net/net.h | head -1)
objects=()
for file in "${sources[@]}"; do
    area=$(basename "$(dirname "$file")")
    object="$out/obj/${area}_$(basename "$file" .cpp).o"
    coverage=(-fsanitize=fuzzer-no-link)
    [[ $area == sim ]] && coverage=()
    if [[ ! -f $object || $file -nt $object || $newest_header -nt $object ]]; then
        "$cxx" "${common[@]}" "${coverage[@]}" -c "$file" -o "$object"
    fi
    objects+=("$object")
done
binary="$out/fuzz_client"
"$cxx" "${common[@]}" -fsanitize=fuzzer "$fuzz_dir/fuzz_client.cpp" "${objects[@]}" \
    -L"$sdl/lib" -Wl,-rpath,"$sdl/lib" -lSDL3 -lm -pthread -o "$binary"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$fuzz_dir/corpus/." "$work/"
log="$out/logs/client.log"
status=0
if "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/client-" "$@" "$work" \
    >"$log" 2>&1; then
    result=ok
else
    result="FAILED (see $log)"
    status=1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
drawing=$([[ ${FUZZ_CLIENT_DRAW:-1} == 0 ]] && echo "without drawing" || echo "drawing every 8th frame, at most 4 a run")
echo "client: ${runs:-?} runs in ${seconds}s (${speed:-?}/s), $drawing, corpus $(ls "$work" | wc -l), $result"
exit $status
