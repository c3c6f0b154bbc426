# Writes the start scripts of the end-to-end image into OUT: the shipped
# CONFIG.SYS as it is, and AUTOEXEC.BAT with the wait of its restart lines
# ("cycle.exe 30", "a:\cycle.exe 30") cut to 1 second, so that a test's boot
# does not sit out the shipped 30.
#   cmake -DSOURCE=<payload/dosimage> -DOUT=<folder> -P quick_scripts.cmake
file(MAKE_DIRECTORY "${OUT}")
configure_file("${SOURCE}/CONFIG.SYS" "${OUT}/CONFIG.SYS" COPYONLY)
# file(READ) drops the CR of each CR LF; the script's lines all end in CR LF
# (a test of the script holds that), so they are put back as they were.
file(READ "${SOURCE}/AUTOEXEC.BAT" autoexec)
string(REGEX REPLACE "(\n[ \t]*([A-Za-z]:\\\\)?cycle(\\.exe)?[ \t]+)[0-9]+" "\\11" quick "${autoexec}")
if(quick STREQUAL autoexec)
  message(FATAL_ERROR "${SOURCE}/AUTOEXEC.BAT has no restart line (cycle N) to shorten")
endif()
string(REPLACE "\n" "\r\n" quick "${quick}")
file(WRITE "${OUT}/AUTOEXEC.BAT" "${quick}")
