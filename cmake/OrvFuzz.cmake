# Fuzz targets.
#
# orv_add_fuzz(<name> SOURCES <src>... [LIBS <lib>...] CORPUS <dir>)
#   <src> defines LLVMFuzzerTestOneInput. With -DORV_FUZZ=ON (clang) this
#   builds the libFuzzer program <name>_fuzz (label "fuzz", run for
#   ORV_FUZZ_SECONDS over a copy of the seed corpus). In every test build it
#   also registers <name>_replay, which runs the same entry over each seed
#   file, so the seeds are exercised by every ctest run, with or without
#   clang: a program of its own, or with ORV_FUZZ the libFuzzer program.
#   The target orv_fuzz_targets builds every libFuzzer program and nothing
#   else, for the fuzz build of scripts/test.

option(ORV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(ORV_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")

if(ORV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORV_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
add_custom_target(orv_fuzz_targets)
if(ORV_FUZZ)
  # Coverage for everything the targets link, not only the entry functions.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(orv_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(ORV_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    add_dependencies(orv_fuzz_targets ${name}_fuzz)
    orv_target_defaults(${name}_fuzz)
    target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/testbed/fuzzReplay)
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} Threads::Threads)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}_fuzz
             COMMAND ${CMAKE_SOURCE_DIR}/testbed/fuzzReplay/runFuzz.sh
                     $<TARGET_FILE:${name}_fuzz> ${corpus} ${ORV_FUZZ_SECONDS})
    # A run that finds nothing takes all its time; start-up and the final
    # merge get two minutes more.
    math(EXPR _timeout "${ORV_FUZZ_SECONDS} + 120")
    # It takes no core of its own: its time is fixed, and at the lowest
    # priority it fuzzes with what the other tests leave.
    set_tests_properties(${name}_fuzz PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
  endif()
  if(ORV_BUILD_TESTS AND ORV_FUZZ)
    # libFuzzer's own main runs each seed once with -runs=0: a second
    # program of the same entry would only cost its compile and link.
    add_test(NAME ${name}_replay COMMAND ${name}_fuzz -runs=0 ${corpus})
  elseif(ORV_BUILD_TESTS AND NOT ORV_SANITIZE MATCHES "thread")
    add_executable(${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/testbed/fuzzReplay/fuzzReplayMain.cc)
    orv_target_defaults(${name}_replay)
    target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/testbed/fuzzReplay)
    target_compile_options(${name}_replay PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} Threads::Threads)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  endif()
endfunction()
