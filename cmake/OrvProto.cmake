# orv_proto_library(<name> ROOT <dir> PROTOS <file>... [DEPENDS <proto lib>...])
#
# Compiles the listed .proto files (paths relative to <dir>) with <dir> as the
# only import root, so that each file is registered and imported under that
# relative name (a bare name for files directly in <dir>), into one static
# library <name>. DEPENDS names other proto libraries whose files these import
# (their roots are added as further import roots). The file list is kept on the
# target (ORV_PROTO_FILES) for the generic schema tests.
find_package(Protobuf 3.21 REQUIRED)

function(orv_proto_library name)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;DEPENDS" ${ARGN})
  if(NOT P_ROOT)
    set(P_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(root ${P_ROOT} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  file(MAKE_DIRECTORY ${out})

  set(includes -I${root})
  foreach(dep ${P_DEPENDS})
    get_target_property(dep_root ${dep} ORV_PROTO_ROOT)
    list(APPEND includes -I${dep_root})
  endforeach()

  set(srcs)
  set(hdrs)
  set(abs_protos)
  foreach(proto ${P_PROTOS})
    # A file registered under a folder ("proto/x.proto") is generated into
    # that folder below ${out}, as protoc does.
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(base ${proto} NAME_WE)
    if(dir)
      set(gen ${out}/${dir}/${base})
    else()
      set(gen ${out}/${base})
    endif()
    set(abs ${root}/${proto})
    list(APPEND abs_protos ${abs})
    list(APPEND srcs ${gen}.pb.cc)
    list(APPEND hdrs ${gen}.pb.h)
    add_custom_command(
      OUTPUT ${gen}.pb.cc ${gen}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out} ${includes} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
  endforeach()

  # The objects are compiled once; the static library is what programs link,
  # the objects are what the schema tests link whole (see OrvTest.cmake).
  add_library(${name}_objs OBJECT ${srcs})
  target_include_directories(${name}_objs SYSTEM PUBLIC ${out})
  target_link_libraries(${name}_objs PUBLIC protobuf::libprotobuf)
  foreach(dep ${P_DEPENDS})
    target_link_libraries(${name}_objs PUBLIC ${dep}_objs)
  endforeach()
  orv_generated_code_options(${name}_objs)

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objs>)
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  set_target_properties(${name} PROPERTIES
    ORV_PROTO_ROOT ${root}
    ORV_PROTO_FILES "${P_PROTOS}"
    ORV_PROTO_DEPS "${P_DEPENDS}")
endfunction()

# Collects <lib> and every proto library it depends on, depth first.
function(orv_proto_closure out)
  set(result)
  foreach(lib ${ARGN})
    get_target_property(deps ${lib} ORV_PROTO_DEPS)
    if(deps)
      orv_proto_closure(sub ${deps})
      list(APPEND result ${sub})
    endif()
    list(APPEND result ${lib})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()
