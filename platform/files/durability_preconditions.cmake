# Read by ctest before it runs the tests. ctest prints nothing of a skipped
# test's output unless verbose, so the reason the durability test will skip
# itself is told here, where every run shows it.
set(durability_test "Durability.ContentThenRenameThenDirectoryReachTheDisk")
execute_process(COMMAND /usr/bin/strace -f -qq -o /dev/null /bin/true
  RESULT_VARIABLE traced OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 10)
if(NOT traced MATCHES "^[0-9]+$")
  message(NOTICE "${durability_test} will be skipped: strace cannot be run at /usr/bin/strace (${traced})")
elseif(NOT traced EQUAL 0)
  string(STRIP "${output}" output)
  message(NOTICE "${durability_test} will be skipped: strace cannot trace here: ${output}")
endif()
