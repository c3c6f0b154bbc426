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
    # A passing test removes the scratch folders it registered; every test
    # links it (tests/support/scratch.h).
    add_library(qb_test_scratch STATIC ${CMAKE_SOURCE_DIR}/tests/support/scratch.cpp)
    target_include_directories(qb_test_scratch PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(qb_test_scratch PUBLIC GTest::gtest)
  endif()
endif()

find_program(QB_NASM nasm)

# qb_program(target): a shipped or tool program; it lands in QB_PROGRAM_DIR.
function(qb_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QB_PROGRAM_DIR}")
endfunction()

# qb_shipped_program(target): a program of the Windows package. In the
# win32 build it gets the small form of the C++ runtime's failure paths.
function(qb_shipped_program target)
  qb_program(${target})
  if(QB_WIN32)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/runtime/small_runtime.cpp)
  endif()
endfunction()

# qb_test(name SOURCES... [LIBS ...] [LABELS ...] [PROPERTIES ...]): a GoogleTest executable
# registered with CTest (host build only). Every test knows where the
# programs and the boot binaries of this build are.
function(qb_test name)
  if(NOT QB_HOST)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qb_test_scratch GTest::gtest GTest::gmock GTest::gtest_main)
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
# a flat binary assembled with NASM.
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
  add_custom_command(
    OUTPUT "${N_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${QB_NASM} -f bin -w+all -w+error ${incs} -o "${N_OUTPUT}" "${src}"
    DEPENDS "${src}" ${deps} ${N_DEPENDS}
    COMMENT "Assembling ${N_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${N_OUTPUT}")
endfunction()
