# orv_protoc_c_library(<name> ROOT <dir> PROTOS <file>...)
#
# Compiles the listed .proto files with protoc-c into one static C library
# <name> for the daemons written in C (generated <base>.pb-c.h beside the
# objects, included as "<base>.pb-c.h"). As with orv_proto_library, <dir> is
# the only import root and the file list is kept on the target
# (ORV_PROTO_ROOT, ORV_PROTO_FILES), so that orv_protoc_vectors_test can check
# wire vectors with protoc against the same files.
#
# orv_protoc_vectors_test(<name> PROTO_LIB <lib> VECTORS <file>...)
#   Checks the wire-vector tables (format of orv_schema_test) with protoc
#   against the .proto text of <lib>. The C code is tested against the same
#   bytes by a test of its own.
find_program(ORV_PROTOC_C protoc-c REQUIRED)
find_path(ProtobufC_INCLUDE_DIR protobuf-c/protobuf-c.h REQUIRED)
find_library(ProtobufC_LIBRARY protobuf-c REQUIRED)
if(NOT TARGET ProtobufC::protobuf-c)
  add_library(ProtobufC::protobuf-c UNKNOWN IMPORTED)
  set_target_properties(ProtobufC::protobuf-c PROPERTIES
    IMPORTED_LOCATION ${ProtobufC_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ProtobufC_INCLUDE_DIR})
endif()

function(orv_protoc_c_library name)
  cmake_parse_arguments(P "" "ROOT" "PROTOS" ${ARGN})
  if(NOT P_ROOT)
    set(P_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(root ${P_ROOT} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  file(MAKE_DIRECTORY ${out})

  set(srcs)
  foreach(proto ${P_PROTOS})
    get_filename_component(base ${proto} NAME_WE)
    set(abs ${root}/${proto})
    list(APPEND srcs ${out}/${base}.pb-c.c)
    add_custom_command(
      OUTPUT ${out}/${base}.pb-c.c ${out}/${base}.pb-c.h
      COMMAND ${ORV_PROTOC_C} --c_out=${out} -I${root} ${abs}
      DEPENDS ${abs}
      COMMENT "protoc-c ${proto}"
      VERBATIM)
  endforeach()

  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC ProtobufC::protobuf-c)
  orv_generated_code_options(${name})
  set_target_properties(${name} PROPERTIES
    ORV_PROTO_ROOT ${root}
    ORV_PROTO_FILES "${P_PROTOS}")
endfunction()

function(orv_protoc_vectors_test name)
  cmake_parse_arguments(T "" "PROTO_LIB" "VECTORS" ${ARGN})
  get_target_property(root ${T_PROTO_LIB} ORV_PROTO_ROOT)
  get_target_property(files ${T_PROTO_LIB} ORV_PROTO_FILES)
  set(vectors)
  foreach(v ${T_VECTORS})
    get_filename_component(abs ${v} ABSOLUTE)
    list(APPEND vectors ${abs})
  endforeach()
  orv_add_protoc_vectors_test(${name} ROOTS ${root} FILES ${files} VECTORS ${vectors})
endfunction()
