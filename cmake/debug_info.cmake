# velmorandi_split_debug_info(<target>)
#
# Ships the executable <target> without its debug information and symbol
# table, which are kept beside it as <file>.debug and found through a debug
# link, so that debuggers and symbolizers still see them. Every reader of a shipped
# executable (the code-signing judgement hashes the whole file) then reads
# only what runs. Digests of the executable are taken after this step: it
# runs as part of the target's own build.
function(velmorandi_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "velmorandi_split_debug_info(${target}): no objcopy found")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --keep-section=__info_plist --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
