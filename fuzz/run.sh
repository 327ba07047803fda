#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 30] [target ...]
# FUZZ_BUILD_DIR names the build directory (default build/fuzz);
# FUZZ_BUILD_ONLY=1 builds the targets and runs none.
# Seeds: fuzz/seeds/<target>/; the corpus grows in <build>/corpus/<target>/.
# A crash leaves its input in <build>/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/targets/*.cc; do targets+=("$(basename "$f" .cc)"); done
fi

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (packages clang, libclang-rt-14-dev)" >&2; exit 1; }
done

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
if [[ -n ${FUZZ_BUILD_ONLY:-} ]]; then exit 0; fi

# The JSON documents' targets take inputs long enough to nest far past the
# parsers' depth bound; the others keep the short default.
long_inputs=" jobs_line journal locators "
max_len() { [[ $long_inputs == *" $1 "* ]] && echo 1048576 || echo 65536; }

# Nesting far past the depth bound, made here rather than kept in the tree:
# the crashes these parsers once had.
nested() { printf '%s' "$1"; head -c "$2" /dev/zero | tr '\0' '['; head -c "$2" /dev/zero | tr '\0' ']'; printf '%s' "$3"; }
deep_seed() {
  case $1 in
    jobs_line) nested '{"delivery_of": ' 200000 '}' ;;
    journal) nested '{"format": 1, "entries": {"k": ' 200000 '}}' ;;
    locators) nested '{"msg_xpath": ' 100000 '}' ;;
  esac
}

mkdir -p "$build/crashes"
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  [[ $long_inputs == *" $t "* ]] && deep_seed "$t" >"$corpus/deep-seed"
  echo "fuzz: $t for ${seconds}s"
  # Leak checks off: the parsers' static tables are meant to live forever.
  if ! ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 "$corpus" "fuzz/seeds/$t" \
      >"$build/$t.log" 2>&1; then
    failed+=("$t")
    # The report from its first line: its end is only the shadow-memory legend.
    report=$(sed -n '/runtime error: \|ERROR: /,$p' "$build/$t.log" | head -n 40)
    report=${report:-$(tail -n 40 "$build/$t.log")}
    echo "$report" >&2
    grep -q "Test unit written to" <<<"$report" || grep -h "Test unit written to" "$build/$t.log" >&2 || true
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$t.log" | sed "s/^/fuzz: $t /"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: crashes in ${failed[*]}; inputs in $build/crashes/" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a crash"
