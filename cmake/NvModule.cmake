# nv_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares one module of the library from the folder it is called in: every *.cpp there that is
# not a *_test.cpp or *_fuzz.cpp goes into the static library <name>; every *_test.cpp goes into
# the test program <name>_tests, registered with ctest. A folder with no sources yet declares an
# interface library, so that dependants can name it before it has code.
function(nv_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC nv_base ${M_DEPS})
    if(NV_PRECOMPILE_HEADERS)
      target_precompile_headers(${name} REUSE_FROM nv_pch_lib)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE nv_base ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY NV_MODULES ${name})
  if(tests AND NV_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} nv_testing ${M_TEST_DEPS} GTest::gmock)
    if(NV_PRECOMPILE_HEADERS)
      target_precompile_headers(${name}_tests REUSE_FROM nv_pch_test)
    endif()
    add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# nv_fuzz_target(<name> <source> <libraries>...): a libFuzzer program for tools/fuzz.sh (only in
# a build with NV_BUILD_FUZZ, where every object carries the fuzzer's coverage instrumentation).
# Its seeds sit in the folder <name>_corpus next to the source.
function(nv_fuzz_target name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
