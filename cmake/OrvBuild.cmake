# Project-wide compiler settings: ccache, sanitizers, warnings.

option(ORV_BUILD_TESTS "Build the test programs" ON)
option(ORV_BUILD_BENCH "Build the benchmarks (scripts/bench runs them from a Release build)" ON)
# Off by default so that a newer compiler's new warning cannot break a user's
# build; scripts/test turns it on.
option(ORV_WERROR "Treat warnings in our own code as errors" OFF)
set(ORV_SANITIZE "" CACHE STRING
    "Comma-separated sanitizers for every target: address,undefined or thread")

find_program(ORV_CCACHE ccache)
if(ORV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${ORV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORV_CCACHE})
endif()

if(ORV_SANITIZE)
  set(_orv_san -fsanitize=${ORV_SANITIZE} -fno-omit-frame-pointer)
  if(ORV_SANITIZE MATCHES "undefined")
    list(APPEND _orv_san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_orv_san})
  add_link_options(${_orv_san})
  # clang links its sanitizer runtimes into each program, and into a C
  # program without their C++ part, which the C++ libraries it links need.
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
endif()

# Compile options of generated code (protoc's C++ and C output): no warning
# flags, and in a sanitizer build no undefined-behaviour checks nor fuzzer
# coverage, which look at code protoc wrote rather than ours and nearly halve
# its compile time; AddressSanitizer stays, for what it writes into our
# buffers. (OrvFuzz.cmake sets ORV_FUZZ before any generated target.)
function(orv_generated_code_options target)
  target_compile_options(${target} PRIVATE -w)
  if(ORV_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(ORV_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

find_package(Threads REQUIRED)

# Our own code builds with every warning on (as errors with ORV_WERROR);
# generated and third-party code does not go through this.
function(orv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# orv_add_subdirectories(dir...): adds each listed folder that has a
# CMakeLists.txt, so parents can name children before they exist.
macro(orv_add_subdirectories)
  foreach(_orv_dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_orv_dir}/CMakeLists.txt)
      add_subdirectory(${_orv_dir})
    endif()
  endforeach()
endmacro()

# orv_add_child_directories(): adds every direct subfolder that has a
# CMakeLists.txt, for folders that collect independent pieces (stand-ins,
# benchmarks).
macro(orv_add_child_directories)
  file(GLOB _orv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _orv_children)
  foreach(_orv_child ${_orv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_orv_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_orv_child}/CMakeLists.txt)
      add_subdirectory(${_orv_child})
    endif()
  endforeach()
endmacro()
