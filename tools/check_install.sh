#!/usr/bin/env bash
# Checks what `cmake --install` lays out from a built tree (default build/asan), in a temporary
# prefix: the header, libnv_ingest.so with its versioned soname, the Python module, the jar and
# the CMake package; that the library exports only the C functions of nv_ingest.h and the JNI
# entry points; and that a small CMake project finds the package, links the library and reads
# its version.
#   bash tools/check_install.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/asan}" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "check_install: $*" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/lib/libnv_ingest.so
for f in include/nv_ingest.h "lib/libnv_ingest.so.$version" "lib/libnv_ingest.so.$major" \
         lib/libnv_ingest.so lib/nv_ingest/python/_python_ffi.abi3.so \
         lib/nv_ingest/python/_python_ffi.pyi share/java/nv_ingest.jar \
         lib/cmake/nv_ingest/nv_ingestConfig.cmake lib/cmake/nv_ingest/nv_ingestConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "cmake --install did not lay out $f"
done
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libnv_ingest.so.$major" ] || fail "soname is '$soname', not libnv_ingest.so.$major"

# The export table: the C functions and the JNI entry points, nothing else.
c_functions=(bootstrap new_client insert_bytes destroy_client free_string get_test_log
             clear_test_log nv_ingest_version)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
stray=$(grep -v -x -F "$(printf '%s\n' "${c_functions[@]}")" <<<"$exported" |
        grep -v '^Java_com_norvane_ingest_streaming_' || true)
[ -z "$stray" ] || fail "libnv_ingest.so exports more than its API:
$(head -20 <<<"$stray")"
for f in "${c_functions[@]}"; do
  grep -q -x "$f" <<<"$exported" || fail "libnv_ingest.so does not export $f"
done
grep -q '^Java_com_norvane_ingest_streaming_FFIClient_' <<<"$exported" ||
  fail "libnv_ingest.so exports no JNI entry point"
echo "libnv_ingest.so exports $(wc -l <<<"$exported") symbols: the C functions and the JNI entry points"

# A consumer finds the package and runs against the installed library (built with the same
# sanitizers as the library, whose runtime it then carries).
sanitize=$(sed -n 's/^NV_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
mkdir "$prefix/consumer"
cat >"$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(nv_ingest $major.0 REQUIRED)
if(NOT EXISTS "\${nv_ingest_PYTHON_DIR}/_python_ffi.abi3.so" OR NOT EXISTS "\${nv_ingest_JAR}")
  message(FATAL_ERROR "the package's front-end paths are wrong")
endif()
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE nv_ingest::nv_ingest)
CMAKE
cat >"$prefix/consumer/main.c" <<'C'
#include <stdio.h>
#include <nv_ingest.h>
int main(void) {
  puts(nv_ingest_version());
  return 0;
}
C
flags=${sanitize:+-fsanitize=$sanitize}
# The library's UndefinedBehaviorSanitizer checks of C++ types need the C++ parts of its runtime.
link_flags=${sanitize:+-fsanitize=$sanitize -fsanitize-link-c++-runtime -lstdc++}
CC=clang-19 cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
  >"$prefix/consumer.log" 2>&1 || { cat "$prefix/consumer.log" >&2; fail "find_package(nv_ingest) failed"; }
cmake --build "$prefix/consumer/build" >>"$prefix/consumer.log" 2>&1 ||
  { cat "$prefix/consumer.log" >&2; fail "the consumer did not build"; }
got=$(ASAN_OPTIONS=detect_leaks=0 "$prefix/consumer/build/consumer")
[ "$got" = "$version" ] || fail "the installed library says version '$got', the project $version"
echo "cmake --install: header, libnv_ingest.so.$version (soname $soname), Python module, jar and package; a consumer links version $got"
