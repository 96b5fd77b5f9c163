# Finds the Open vSwitch library that scripts/install-deps builds from Debian's
# source package (Debian ships no development package of it).
#
# Provides the imported target Openvswitch::openvswitch, whose include
# directories are the prefix (config.h), its include/ (openvswitch/*.h) and
# lib/ (unixctl.h, ovsdb-idl.h, the generated vswitch-idl.h), and whose link
# interface carries what the static library needs.
# OVS_PREFIX is the folder scripts/install-deps built into, when it was told
# another one; it sets the default of a first configure only.
if(DEFINED ENV{OVS_PREFIX} AND NOT "$ENV{OVS_PREFIX}" STREQUAL "")
  set(_ovs_default_prefix "$ENV{OVS_PREFIX}")
else()
  set(_ovs_default_prefix "/opt/orv-build/openvswitch")
endif()
set(ORV_OVS_PREFIX "${_ovs_default_prefix}" CACHE PATH "Prefix of the built Open vSwitch library")

# A prefix changed in the cache is searched again, not taken from the last run.
if(NOT "${ORV_OVS_PREFIX}" STREQUAL "${ORV_OVS_PREFIX_SEARCHED}")
  unset(Openvswitch_PREFIX CACHE)
  unset(Openvswitch_LIBRARY CACHE)
endif()
set(ORV_OVS_PREFIX_SEARCHED "${ORV_OVS_PREFIX}" CACHE INTERNAL "Prefix the Open vSwitch library was searched in")
find_path(Openvswitch_PREFIX config.h PATHS ${ORV_OVS_PREFIX} NO_DEFAULT_PATH)
find_library(Openvswitch_LIBRARY libopenvswitch.a PATHS ${ORV_OVS_PREFIX}/libdir NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Openvswitch REQUIRED_VARS Openvswitch_LIBRARY Openvswitch_PREFIX)

if(Openvswitch_FOUND AND NOT TARGET Openvswitch::openvswitch)
  set(_ovs_libs "")
  if(EXISTS ${ORV_OVS_PREFIX}/libdir/link-libs.txt)
    file(READ ${ORV_OVS_PREFIX}/libdir/link-libs.txt _ovs_libs)
    string(STRIP "${_ovs_libs}" _ovs_libs)
    separate_arguments(_ovs_libs UNIX_COMMAND "${_ovs_libs}")
  endif()
  find_package(Threads REQUIRED)
  add_library(Openvswitch::openvswitch STATIC IMPORTED)
  set_target_properties(Openvswitch::openvswitch PROPERTIES
    IMPORTED_LOCATION ${Openvswitch_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES "${Openvswitch_PREFIX};${Openvswitch_PREFIX}/include;${Openvswitch_PREFIX}/lib"
    INTERFACE_LINK_LIBRARIES "${_ovs_libs};Threads::Threads;rt")
endif()
