# Precompiled headers (NV_PRECOMPILE_HEADERS, used by the sanitizer builds of tools/test.sh): the
# standard library, asio, nlohmann-json, fmt and spdlog take about a third of each file's compile
# at -O0, and are parsed once per build instead. Two donors hold them: one compiled like the
# modules' static libraries (-fPIC) and one like the test programs (-fPIE, GoogleTest's
# definitions, GoogleTest and gmock in the header too); nv_module() points its targets at them.
# A target whose compile flags differ from its donor's (position independence, a macro given
# another value) cannot take a precompiled header, so targets declared outside nv_module() build
# without one. Builds without the option (fuzzing, install, release) compile every file from its
# own includes, which keeps those honest.
set(nv_pch_headers
    <algorithm> <array> <atomic> <chrono> <concepts> <condition_variable> <coroutine> <cstddef>
    <cstdint> <cstring> <deque> <exception> <expected> <functional> <limits> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <type_traits>
    <unordered_map> <utility> <variant> <vector> <asio.hpp> <nlohmann/json.hpp> <fmt/format.h>
    <spdlog/spdlog.h>)
set(nv_pch_cxx "")
foreach(h IN LISTS nv_pch_headers)
  list(APPEND nv_pch_cxx "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
endforeach()

set(nv_pch_dir ${CMAKE_BINARY_DIR}/pch)
file(WRITE ${nv_pch_dir}/nv_pch_lib.cpp "// Donor of the modules' precompiled header.\n")
file(WRITE ${nv_pch_dir}/nv_pch_test.cpp "// Donor of the test programs' precompiled header.\nint main() { return 0; }\n")

add_library(nv_pch_lib STATIC ${nv_pch_dir}/nv_pch_lib.cpp)
target_link_libraries(nv_pch_lib PRIVATE nv_base spdlog::spdlog)
target_precompile_headers(nv_pch_lib PRIVATE ${nv_pch_cxx})

if(NV_BUILD_TESTS)
  add_executable(nv_pch_test ${nv_pch_dir}/nv_pch_test.cpp)
  target_link_libraries(nv_pch_test PRIVATE nv_base spdlog::spdlog GTest::gmock)
  target_precompile_headers(nv_pch_test PRIVATE ${nv_pch_cxx}
                            "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h>>"
                            "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
endif()
