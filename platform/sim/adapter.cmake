# Settings of the simulated adapter (included by platform/CMakeLists.txt).
# Its headers (sim.h, volume.h, ...) are reached as "platform/sim/..." from
# the source root, or by their names from this folder.
target_include_directories(qb_platform PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})

# The tool that appends a resource table to a host program.
add_executable(qb_attach_resources ${CMAKE_CURRENT_LIST_DIR}/tools/attach_resources.cpp)
target_link_libraries(qb_attach_resources PRIVATE qb_platform)

# qb_sim_resources(target SCRIPT file.rc): after each link, the host
# program carries the RCDATA resources and string tables of the resource
# script (the same script the Windows build compiles with windres), read by
# the simulated Resources port.
function(qb_sim_resources target)
  cmake_parse_arguments(R "" "SCRIPT" "DEPENDS" ${ARGN})
  get_filename_component(script "${R_SCRIPT}" ABSOLUTE)
  add_dependencies(${target} qb_attach_resources)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND qb_attach_resources "$<TARGET_FILE:${target}>" "${script}"
    COMMENT "Attaching the resources of ${R_SCRIPT} to ${target}"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}" ${R_DEPENDS})
endfunction()

# Drive C: lives in the FAT32 partition of the machine's disk.img.
target_link_libraries(qb_platform PUBLIC qb_fat)
if(QB_HOST AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/sim_tests)
endif()
