# Turns a binary file into a C++ source that defines it as a byte array.
#   cmake -DINPUT=x.bin -DOUTPUT=x.cpp -DNAMESPACE=qb::machine -DNAME=kBytes -P embed.cmake
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed: ${var} is not set")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time.\n"
  "#include <array>\n#include <cstdint>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::array<std::uint8_t, ${size}> ${NAME};\n"
  "const std::array<std::uint8_t, ${size}> ${NAME} = {\n  ${bytes}\n};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
