# Run before mkdosimage at build time: a stand-in that is not built yet gets
# a message saying which build makes it.
foreach(file BOOTSECT.BIN STANDIN.SYS)
  if(NOT EXISTS "${STANDIN_DIR}/${file}")
    message(FATAL_ERROR "${STANDIN_DIR}/${file} is missing: the realmode build makes it "
                        "(./run build, or cmake --preset realmode && cmake --build --preset realmode)")
  endif()
endforeach()
