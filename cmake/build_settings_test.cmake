# Configures and builds build_settings_test/ in a scratch directory with
# values that a pasted literal would break, and checks that each arrives in
# the program byte for byte.
#   cmake -DGENERATOR=<generator> -DCXX=<compiler> -P build_settings_test.cmake

# Quotes, backslashes (one at the very end), non-ASCII text followed by hex
# digits, a trigraph, CMake's list separator, generator expression and
# variable syntax, control characters.
string(ASCII 127 delete)
set(name "Velmorandi \"Pro\" \\ 测试ab12 ??= ; $<1:x> \${x} @x@ \t\n${delete} end\\")
set(team "T\"E\\AM;\$(id)")

if(DEFINED ENV{TMPDIR})
  set(temporary "$ENV{TMPDIR}")
else()
  set(temporary /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
set(scratch "${temporary}/velmorandi-build-settings-${suffix}")

# A macro, not a function: a function's argument list would split the values
# at their semicolons.
macro(check_step step)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "${step} failed:\n${output}")
  endif()
endmacro()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/build_settings_test -B ${scratch} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} "-DVELMORANDI_DISPLAY_NAME=${name}" "-DVELMORANDI_PINNED_TEAM_ID=${team}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check_step(configure)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${scratch}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check_step(build)
execute_process(COMMAND ${scratch}/probe RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check_step(probe)
file(REMOVE_RECURSE "${scratch}")

string(HEX "${name}" name_hex)
string(HEX "${team}" team_hex)
set(expected "${name_hex}\n${team_hex}\n${name_hex}\n")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the values changed on their way\nexpected:\n${expected}actual:\n${output}")
endif()
