# Helpers shared by every folder's CMakeLists.txt.

set(QB_HOST OFF)
set(QB_WIN32 OFF)
if(QB_TARGET STREQUAL "host")
  set(QB_HOST ON)
elseif(QB_TARGET STREQUAL "win32")
  set(QB_WIN32 ON)
endif()

if(NOT QB_TARGET STREQUAL "realmode")
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  add_compile_options(-Wall -Wextra -Werror)
  if(QB_WIN32)
    # Static runtime: the shipped programs must run with no extra DLL.
    add_link_options(-static -static-libgcc -static-libstdc++)
    add_compile_definitions(UNICODE _UNICODE)
    # Small programs: each function and datum in a section of its own, so
    # the linker drops what nothing reaches; no symbols or debug sections
    # in what ships. No IPA-SRA: its clones of the standard library's
    # templates (the 16-bit string's above all, which the runtime does not
    # carry ready-made) are local to each object, so the linker cannot fold
    # them into one copy as it does the templates themselves.
    add_compile_options(-ffunction-sections -fdata-sections -fno-ipa-sra)
    add_link_options(-Wl,--gc-sections -s)
    # Reproducible programs: no link time stamp (the header's field is 0),
    # and no build folder in any string the compiler writes.
    add_link_options(-Wl,--no-insert-timestamp)
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  endif()
  set(QB_SANITIZE "" CACHE STRING "Sanitizers for the host build, e.g. address,undefined")
  if(QB_SANITIZE)
    add_compile_options(-fsanitize=${QB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QB_SANITIZE})
  endif()
  if(QB_HOST)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
endif()

find_program(QB_NASM nasm)

# qb_adapter(target): the program runs on this build's adapter of the ports
# (qb_platform), linked after every library of the program that uses them.
function(qb_adapter target)
  set_target_properties(${target} PROPERTIES QB_ADAPTER qb_platform)
endfunction()

# qb_program(target): a shipped or tool program; it lands in QB_PROGRAM_DIR.
function(qb_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QB_PROGRAM_DIR}")
  qb_adapter(${target})
endfunction()

# qb_shipped_program(target): a program of the Windows package. In the
# win32 build it gets the small form of the C++ runtime's failure paths.
function(qb_shipped_program target)
  qb_program(${target})
  set_target_properties(${target} PROPERTIES QB_SHIPPED ON)
  if(QB_WIN32)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/runtime/small_runtime.cpp)
  endif()
endfunction()

# qb_test(name SOURCES... [LIBS ...] [LABELS ...] [PROPERTIES ...]): a GoogleTest executable
# registered with CTest (host build only). Every test knows where the
# programs and the boot binaries of this build are, and links the test
# support of testbed/support.
function(qb_test name)
  if(NOT QB_HOST)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  qb_adapter(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qb_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QB_PROGRAM_DIR="${QB_PROGRAM_DIR}"
    QB_BOOTCHAIN_DIR="${QB_BOOTCHAIN_DIR}"
    QB_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# qb_nasm(target SOURCE src OUTPUT file [INCLUDES dirs...] [DEPENDS files...]):
# a flat binary assembled with NASM; it is rebuilt when any .asm or .inc of its
# folder or any .inc of the INCLUDES changes.
function(qb_nasm target)
  cmake_parse_arguments(N "" "SOURCE;OUTPUT" "INCLUDES;DEPENDS" ${ARGN})
  if(NOT QB_NASM)
    message(FATAL_ERROR "nasm not found: run ./run setup")
  endif()
  set(incs -I${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(dir IN LISTS N_INCLUDES)
    list(APPEND incs -I${dir}/)
  endforeach()
  get_filename_component(src "${N_SOURCE}" ABSOLUTE)
  get_filename_component(outdir "${N_OUTPUT}" DIRECTORY)
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.asm ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
  foreach(dir IN LISTS N_INCLUDES)
    file(GLOB_RECURSE included CONFIGURE_DEPENDS ${dir}/*.inc)
    list(APPEND deps ${included})
  endforeach()
  add_custom_command(
    OUTPUT "${N_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${QB_NASM} -f bin -w+all -w+error ${incs} -o "${N_OUTPUT}" "${src}"
    DEPENDS "${src}" ${deps} ${N_DEPENDS}
    COMMENT "Assembling ${N_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${N_OUTPUT}")
endfunction()

# qb_write_target_list(file): every target of the tree as the layers test
# reads it, once the whole tree has been read (call it deferred). One
# "key value" line each: `target` opens a record, then its `type`, `dir`
# (where it was made), `source`s, `link`s as written (the link libraries and
# the interface link libraries), `depends` (added by add_dependencies) and
# `shipped` for a program of the Windows package.
function(qb_write_target_list file)
  set(text "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(source_dir ${target} SOURCE_DIR)
      string(APPEND text "target ${target}\ntype ${type}\ndir ${source_dir}\n")
      set(links "")
      foreach(property SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
        get_target_property(values ${target} ${property})
        if(NOT values)
          continue()
        endif()
        if(property STREQUAL "SOURCES")
          set(key source)
        elseif(property STREQUAL "MANUALLY_ADDED_DEPENDENCIES")
          set(key depends)
        else()
          set(key link)
        endif()
        foreach(value IN LISTS values)
          string(APPEND text "${key} ${value}\n")
        endforeach()
      endforeach()
      get_target_property(shipped ${target} QB_SHIPPED)
      if(shipped)
        string(APPEND text "shipped\n")
      endif()
    endforeach()
  endwhile()
  file(WRITE "${file}" "${text}")
endfunction()
