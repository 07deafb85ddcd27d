# Runs the trace program of two builds and fails unless both print the same
# non-empty hash. Arguments: -DFIRST=<program> -DSECOND=<program>
foreach(program FIRST SECOND)
  execute_process(COMMAND ${${program}} OUTPUT_VARIABLE output RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR output STREQUAL "")
    message(FATAL_ERROR "${${program}} failed (${status}): '${output}'")
  endif()
  set(${program}_HASH "${output}")
endforeach()
message(STATUS "trace hashes: ${FIRST_HASH} ${SECOND_HASH}")
if(NOT FIRST_HASH STREQUAL SECOND_HASH)
  message(FATAL_ERROR "trace differs between builds: ${FIRST_HASH} vs ${SECOND_HASH}")
endif()
