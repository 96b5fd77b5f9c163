# Test registration helpers.
#
# orv_add_test(<name> SOURCES <src>... [LIBS <lib>...] [SANDBOX] [TSAN]
#              [CORE | EARLY] [SHARDS <n>] [ARGS <arg>...] [LABELS <label>...])
#   Builds a GoogleTest program and registers it with ctest. SANDBOX runs it
#   inside testbed/sandbox (private mount and network namespaces), for tests
#   that touch the daemons' fixed paths or ports. TSAN also runs it in the
#   ThreadSanitizer build of scripts/test (label "tsan", built by the target
#   orv_tsan_tests). CORE: see orv_tests_take_a_core; EARLY: see
#   orv_tests_start_early. SHARDS: a program whose tests each start a daemon
#   and wait on it runs as <n> ctest entries side by side, <name>.0 to
#   <name>.<n-1>, through GoogleTest's own sharding (each entry runs the
#   tests whose index leaves its number when divided by <n>), so that no
#   entry waits out the others' daemons in turn.
#
# orv_add_sandbox_test(<name> COMMAND <cmd>... [CORE | EARLY]
#                      [LABELS <label>...])
#   Registers any command to run inside the sandbox.
#
# orv_tests_take_a_core(<test>...)
#   Marks ctest entries, defined in the calling folder, that keep a core busy
#   for most of their run (a daemon started over and over, a large input
#   worked through), as opposed to the many that mostly wait on timers and
#   peers. scripts/test runs several waiting entries per core side by side
#   but at most one of these per core: each takes one slot of the ctest
#   resource "cores" that its resource file sizes to the cores. A plain ctest
#   run, without a resource file, ignores the mark.
#
# orv_tests_start_early(<test>...)
#   Marks entries that take long but mostly wait (a deadline of tens of
#   seconds run out, a daemon watched): they start before every other entry
#   and take no core, so that they neither end the run alone nor hold a
#   core's slot while they wait.

set(ORV_SANDBOX ${CMAKE_SOURCE_DIR}/testbed/sandbox)

# Compile options for the test programs' own sources only, after the build
# type's. scripts/test compiles them unoptimized, which takes about half off
# their compile time, while the code under test keeps the build type's
# optimization.
set(ORV_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the sources of test programs")

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  add_custom_target(orv_tsan_tests)
endif()

function(orv_add_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SANDBOX;TSAN;CORE;EARLY" "SHARDS" "SOURCES;LIBS;ARGS;LABELS" ${ARGN})
  if(T_TSAN)
    list(APPEND T_LABELS tsan)
  endif()
  if(ORV_SANITIZE MATCHES "thread")
    # The ThreadSanitizer build builds only its own tests.
    set(_excl EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${_excl} ${T_SOURCES})
  if(T_TSAN)
    add_dependencies(orv_tsan_tests ${name})
  endif()
  orv_target_defaults(${name})
  target_compile_options(${name} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  if(ORV_FUZZ)
    # A test program is never fuzzed: the fuzzer's coverage of its own
    # sources only adds a fifth to their compile time.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_SANDBOX)
    set(_cmd ${ORV_SANDBOX} $<TARGET_FILE:${name}> ${T_ARGS})
  else()
    set(_cmd ${name} ${T_ARGS})
  endif()
  set(_entries ${name})
  if(T_SHARDS)
    set(_entries)
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(i RANGE ${_last})
      add_test(NAME ${name}.${i} COMMAND ${_cmd})
      set_tests_properties(${name}.${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND _entries ${name}.${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${_cmd})
  endif()
  orv_mark_tests("${_entries}" "${T_LABELS}" ${T_CORE} ${T_EARLY})
endfunction()

function(orv_add_sandbox_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CORE;EARLY" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ORV_SANDBOX} ${T_COMMAND})
  orv_mark_tests("${name}" "${T_LABELS}" ${T_CORE} ${T_EARLY})
endfunction()

# The labels and the CORE or EARLY mark of the ctest entries 'entries'.
function(orv_mark_tests entries labels core early)
  foreach(entry ${entries})
    if(labels)
      set_tests_properties(${entry} PROPERTIES LABELS "${labels}")
    endif()
    if(core)
      orv_tests_take_a_core(${entry})
    elseif(early)
      orv_tests_start_early(${entry})
    endif()
  endforeach()
endfunction()

function(orv_tests_take_a_core)
  foreach(t ${ARGN})
    # The cores are the run's narrowest resource: these start first (ctest
    # starts the costliest first), so that none of them is left at the end
    # with the other slots idle.
    set_property(TEST ${t} PROPERTY RESOURCE_GROUPS cores:1)
    set_property(TEST ${t} PROPERTY COST 1000)
  endforeach()
endfunction()

function(orv_tests_start_early)
  foreach(t ${ARGN})
    # Above every core-holder's cost: ctest starts the costliest first.
    set_property(TEST ${t} PROPERTY COST 5000)
  endforeach()
endfunction()

# orv_schema_test(<name> PROTO_LIBS <proto lib>... [VECTORS <file>...])
#   The generic schema test over every message of the listed proto libraries
#   (and those they import), with the wire-vector tables given. With vectors,
#   a second test <name>_protoc checks the same tables with protoc against the
#   .proto text.
function(orv_schema_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "PROTO_LIBS;VECTORS" ${ARGN})
  orv_proto_closure(libs ${T_PROTO_LIBS})
  set(files)
  set(roots)
  set(objs)
  foreach(lib ${libs})
    get_target_property(f ${lib} ORV_PROTO_FILES)
    get_target_property(r ${lib} ORV_PROTO_ROOT)
    list(APPEND files ${f})
    list(APPEND roots ${r})
    list(APPEND objs $<TARGET_OBJECTS:${lib}_objs>)
  endforeach()
  list(REMOVE_DUPLICATES roots)
  set(vectors)
  foreach(v ${T_VECTORS})
    get_filename_component(abs ${v} ABSOLUTE)
    list(APPEND vectors ${abs})
  endforeach()

  set(cfg "#include <vector>\n")
  string(APPEND cfg "static const std::vector<const char *> kSchemaFiles = {\n")
  foreach(f ${files})
    string(APPEND cfg "    \"${f}\",\n")
  endforeach()
  string(APPEND cfg "};\nstatic const std::vector<const char *> kVectorFiles = {\n")
  foreach(v ${vectors})
    string(APPEND cfg "    \"${v}\",\n")
  endforeach()
  string(APPEND cfg "};\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_cfg/schemaTestConfig.h CONTENT "${cfg}")

  add_executable(${name} ${CMAKE_SOURCE_DIR}/testbed/prototest/schemaTest.cc ${objs})
  orv_target_defaults(${name})
  target_compile_options(${name} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_cfg)
  target_link_libraries(${name} PRIVATE protobuf::libprotobuf GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})

  if(vectors)
    orv_add_protoc_vectors_test(${name}_protoc ROOTS ${roots} FILES ${files} VECTORS ${vectors})
  endif()
endfunction()

# orv_add_protoc_vectors_test(<name> ROOTS <dir>... FILES <proto>... VECTORS <file>...)
#   Checks wire-vector tables (absolute paths) with protoc against the .proto
#   files found under the roots. The one registration of that check, for the
#   C++ schema tests above and the C libraries of OrvProtoC.cmake.
function(orv_add_protoc_vectors_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "ROOTS;FILES;VECTORS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  string(REPLACE ";" ":" roots_arg "${T_ROOTS}")
  string(REPLACE ";" ":" files_arg "${T_FILES}")
  add_test(NAME ${name}
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/testbed/prototest/protocVectors.py
                   $<TARGET_FILE:protobuf::protoc> ${roots_arg} ${files_arg} ${T_VECTORS})
  # One protoc run after another.
  orv_tests_take_a_core(${name})
endfunction()
