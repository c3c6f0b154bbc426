# Prints the resident block's size and the room it has, from the symbol map
# that NASM writes beside QuillDrv.bin: cmake -DMAP=<quilldrv.map> -P resident_size.cmake
file(STRINGS "${MAP}" lines REGEX "^[0-9A-F]+ +(RESIDENT_BYTES|RESIDENT_FOOTPRINT|RESERVED_BYTES|PRIVATE_STACK_BYTES|BOUNCE_BYTES)$")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([0-9A-F]+) +([A-Z_]+)$" "\\1;\\2" fields "${line}")
  list(GET fields 0 hex)
  list(GET fields 1 name)
  math(EXPR ${name} "0x${hex}")
endforeach()
foreach(name IN ITEMS RESIDENT_BYTES RESIDENT_FOOTPRINT RESERVED_BYTES PRIVATE_STACK_BYTES BOUNCE_BYTES)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "${MAP}: the resident block's sizes are missing (${name})")
  endif()
endforeach()
math(EXPR spare "${RESERVED_BYTES} - ${RESIDENT_FOOTPRINT}")
message(STATUS "QuillDrv.bin: resident block ${RESIDENT_BYTES} bytes (private stack ${PRIVATE_STACK_BYTES}), "
               "with its bounce buffer (${BOUNCE_BYTES}) ${RESIDENT_FOOTPRINT} of ${RESERVED_BYTES} bytes reserved, "
               "${spare} spare")
