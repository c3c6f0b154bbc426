# Writes OUT: 1,474,560 bytes, the size of a 1.44 MB floppy. Each 512-byte
# sector starts with a byte of its own (1 to 255, cycling) followed by a
# fixed filler, so a misplaced, cut or swapped copy shows in a byte
# comparison. (CMake strings cannot hold a zero byte, hence no zeros.)
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
string(ASCII 165 filler)
string(REPEAT "${filler}" 511 tail)
set(image "")
foreach(n RANGE 0 2879)
  math(EXPR mark "${n} % 255 + 1")
  string(ASCII ${mark} first)
  string(APPEND image "${first}${tail}")
endforeach()
file(WRITE "${OUT}" "${image}")
file(SIZE "${OUT}" size)
if(NOT size EQUAL 1474560)
  message(FATAL_ERROR "make_test_image: wrote ${size} bytes instead of 1474560")
endif()
