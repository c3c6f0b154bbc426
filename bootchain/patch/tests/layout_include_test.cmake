# The layout generator's %include, on small layouts written to WORK:
#   cmake -DGENERATOR=<generate_layout.cmake> -DWORK=<scratch dir> -DCASE=<case> -P layout_include_test.cmake
# Cases:
#   included  a layout builds on a file beside it and on one in INCLUDE_DIRS,
#             each taken in once however often it is named
#   missing   an include that is nowhere stops the generator with its name,
#             and no header is written
foreach(var GENERATOR WORK CASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layout_include_test: ${var} is not set")
  endif()
endforeach()

set(dir "${WORK}/${CASE}")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}/layouts" "${dir}/shared")
set(header "${dir}/out.h")

function(generate input result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${header} -DNAMESPACE=test::layout
            -DINCLUDE_DIRS=${dir}/shared -P ${GENERATOR}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

# CMake wraps the messages it prints: runs of blanks and line ends count as one.
function(expect_in text needle)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${needle}' in:\n${text}")
  endif()
endfunction()

if(CASE STREQUAL "included")
  file(WRITE "${dir}/shared/packet.inc" [=[
%ifndef PACKET_INC
%define PACKET_INC
struc Packet
.Size           resb 1          ; a comment; with a semicolon
                resb 1
.Sector         resq 1
endstruc
PACKET_SIZE     equ Packet_size
%endif
]=])
  file(WRITE "${dir}/layouts/beside.inc" [=[
%include "packet.inc"
BESIDE_WORDS    equ 3
]=])
  file(WRITE "${dir}/layouts/outer.inc" [=[
; outer.inc: %include "nowhere.inc" in a comment is no include
%include "beside.inc"
  %include "packet.inc"   ; named again: adds nothing
struc Outer, 10h
.Words          resw BESIDE_WORDS
.Packet         resb PACKET_SIZE
.After          resb 1
endstruc
]=])
  generate("${dir}/layouts/outer.inc" result out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the generator failed:\n${out}")
  endif()
  file(READ "${header}" text)
  expect_in("${text}" "struct Packet {")
  expect_in("${text}" "kSector{0x2, 8}")
  expect_in("${text}" "inline constexpr std::uint32_t kPacketSize = 0xa;")
  expect_in("${text}" "inline constexpr std::uint32_t kBesideWords = 0x3;")
  # 10h + 3 words + the included packet's 10 bytes
  expect_in("${text}" "kAfter{0x20, 1}")
  string(REGEX MATCHALL "struct Packet {" packets "${text}")
  list(LENGTH packets count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "Packet defined ${count} times, not once:\n${text}")
  endif()
elseif(CASE STREQUAL "missing")
  file(WRITE "${dir}/layouts/outer.inc" [=[
%include "absent.inc"
OUTER_VALUE     equ 1
]=])
  generate("${dir}/layouts/outer.inc" result out)
  if(result EQUAL 0)
    message(FATAL_ERROR "the generator accepted a missing include:\n${out}")
  endif()
  expect_in("${out}" "cannot find 'absent.inc' to include")
  if(EXISTS "${header}")
    message(FATAL_ERROR "a header was written for a layout that failed")
  endif()
else()
  message(FATAL_ERROR "layout_include_test: unknown case '${CASE}'")
endif()
file(REMOVE_RECURSE "${dir}")
