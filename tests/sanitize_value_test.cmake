# Configures the project in WORK with sanitizer values that name no sanitizer
# build: each must stop the configure step with a message that names the
# accepted values. An accepted value must still configure.
#   cmake -DSOURCE=<clone> -DWORK=<scratch folder> -DGENERATOR=<generator> -P sanitize_value_test.cmake
function(configure_with value result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DPEGLASH_TESTS=OFF
            "-DPEGLASH_SANITIZE=${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${status} PARENT_SCOPE)
  # CMake wraps a long message: compare it with its line breaks as spaces.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}${err}")
  set(${output_var} "${flat}" PARENT_SCOPE)
endfunction()

foreach(value adress Address tsan " address")
  configure_with("${value}" status output)
  if(status EQUAL 0)
    message(FATAL_ERROR "PEGLASH_SANITIZE=\"${value}\" configured without a word")
  endif()
  if(NOT output MATCHES "PEGLASH_SANITIZE=\"${value}\" is no sanitizer build: give address \\(ASan and UBSan\\), thread \\(TSan\\), or leave it empty")
    message(FATAL_ERROR "PEGLASH_SANITIZE=\"${value}\" failed without naming the accepted values:\n${output}")
  endif()
endforeach()

configure_with(thread status output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "PEGLASH_SANITIZE=thread did not configure:\n${output}")
endif()
