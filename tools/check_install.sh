#!/usr/bin/env bash
# Checks what `cmake --install` lays out from a built tree (default build/asan), in a temporary
# prefix: the header, libnv_ingest.so with its versioned soname, the Python module, the jar and
# the CMake package; that the library and the module are bound when loaded and never unloaded;
# that the library exports only the C functions of nv_ingest.h and the JNI entry points; and that
# a small CMake project finds the package, links the library and reads its version.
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

# The README installs after the main job alone: every file the install copies that a build step
# makes must be made by the targets tools/run.sh builds.
run_targets=$(sed -n 's/^build_targets "\$build" //p' "$root/tools/run.sh")
[ -n "$run_targets" ] || fail "tools/run.sh names no build targets"
# Every file a build of those targets makes (the nodes of their dependency graph).
# shellcheck disable=SC2086  # several target names
run_made=$(ninja -C "$build" -t graph $run_targets | sed -n 's/.*\[label="\([^"]*\)".*/\1/p') ||
  fail "the targets of tools/run.sh ($run_targets) are not targets of $build"
while IFS= read -r file; do
  rel=${file#"$build"/}
  made_by=$(ninja -C "$build" -t query "$rel" 2>/dev/null) || continue  # made by configuring
  grep -q -x -F "$rel" <<<"$run_made" && continue
  # A library's version links are made with the library, by the edge that reads it.
  if grep -q "input: CMAKE_SYMLINK_LIBRARY" <<<"$made_by"; then
    grep -q -x -F "$(sed -n '3s/^ *//p' <<<"$made_by")" <<<"$run_made" && continue
  fi
  fail "cmake --install needs $rel, which tools/run.sh ($run_targets) does not build"
done < <(find "$build" -name cmake_install.cmake -exec grep -ohz "\"$build/[^\"]*\"" {} + |
         tr '\0' '\n' | tr -d '"' | grep -v '/cmake_install.cmake$' | grep -v '\${' | sort -u)
echo "tools/run.sh builds ($run_targets) every file that cmake --install copies from the build"

cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/lib/libnv_ingest.so
for f in include/nv_ingest.h "lib/libnv_ingest.so.$version" "lib/libnv_ingest.so.$major" \
         lib/libnv_ingest.so lib/nv_ingest/python/_python_ffi.abi3.so \
         lib/nv_ingest/python/_python_ffi.pyi share/java/nv_ingest.jar \
         lib/cmake/nv_ingest/nv_ingestConfig.cmake lib/cmake/nv_ingest/nv_ingestConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "cmake --install did not lay out $f"
done
# The jar and the Python module carry the version.
jar=$prefix/share/java/nv_ingest.jar
jar_version=$(/usr/bin/python3 -c 'import sys, zipfile
print(zipfile.ZipFile(sys.argv[1]).read("META-INF/MANIFEST.MF").decode())' "$jar" |
              sed -n 's/^Implementation-Version: *\([^[:space:]]*\).*/\1/p')
[ "$jar_version" = "$version" ] ||
  fail "nv_ingest.jar's manifest says Implementation-Version '$jar_version', the project $version"
python_env=()
if [[ $(sed -n 's/^NV_SANITIZE:STRING=//p' "$build/CMakeCache.txt") == *address* ]]; then
  python_env=(LD_PRELOAD="$(clang-19 -print-file-name=libclang_rt.asan-x86_64.so)"
              ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc)
fi
module_version=$(env ${python_env[@]+"${python_env[@]}"} PYTHONPATH="$prefix/lib/nv_ingest/python" \
                 /usr/bin/python3 -c 'import _python_ffi; print(_python_ffi.__version__)')
[ "$module_version" = "$version" ] ||
  fail "_python_ffi.__version__ is '$module_version', the project $version"
echo "nv_ingest.jar (Implementation-Version) and _python_ffi.__version__ say $version"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libnv_ingest.so.$major" ] || fail "soname is '$soname', not libnv_ingest.so.$major"
# The shared objects hosts load are bound when loaded, and their bound addresses read-only then:
# a lazily bound first call saves the registers, a secret in them, on the host's stack (ADR 0147).
for so in "$lib" "$prefix/lib/nv_ingest/python/_python_ffi.abi3.so"; do
  grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <(readelf -d "$so") ||
    fail "$(basename "$so") is bound lazily: link it with -z now"
  grep -q GNU_RELRO <(readelf -l "$so") ||
    fail "$(basename "$so") has no RELRO segment: link it with -z relro"
  # The threads the library starts run its code until the process ends: a dlclose() that
  # unmapped it would leave them in unmapped pages (ADR 0154).
  grep -q -E '\(FLAGS_1\).* NODELETE' <(readelf -d "$so") ||
    fail "$(basename "$so") can be unloaded by dlclose: link it with -z nodelete"
done
echo "libnv_ingest.so and _python_ffi.abi3.so are bound when loaded (-z now, -z relro) and stay loaded (-z nodelete)"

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
