# Build settings reach C++ as string literals made here, never pasted raw: a
# display name may hold any text, quotes and backslashes included.
#
# velmorandi_cxx_string_literal(<variable> <text>)
#   Sets <variable> to a C++ string literal, quotes included, whose value is
#   <text> byte for byte. Printable ASCII stays as it is, apart from the bytes
#   that mean something to C++ (" \ ?) or to CMake on the way to the compiler
#   (; $); those and every other byte become three-digit octal escapes, which
#   no following character can extend and which hold the same bytes whatever
#   the source character set.
#
# velmorandi_build_settings_header(<output>)
#   Writes common/build_settings.hpp.in to <output> with the display name and
#   the pinned team ID as literals.
#
# velmorandi_string_definition(<target> <name> <text>)
#   Defines the macro <name> as the literal of <text> for <target>'s sources.

function(velmorandi_cxx_string_literal variable text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  set(literal "\"")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 pair)
    math(EXPR byte "0x${pair}")
    if(byte LESS 32 OR byte GREATER 126 OR byte EQUAL 34 OR byte EQUAL 36 OR byte EQUAL 59
       OR byte EQUAL 63 OR byte EQUAL 92)
      math(EXPR high "${byte} / 64")
      math(EXPR middle "${byte} / 8 % 8")
      math(EXPR low "${byte} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    else()
      string(ASCII ${byte} character)
      string(APPEND literal "${character}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  string(APPEND literal "\"")
  set(${variable} "${literal}" PARENT_SCOPE)
endfunction()

function(velmorandi_build_settings_header output)
  velmorandi_cxx_string_literal(display_name "${VELMORANDI_DISPLAY_NAME}")
  velmorandi_cxx_string_literal(pinned_team_id "${VELMORANDI_PINNED_TEAM_ID}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../common/build_settings.hpp.in ${output} @ONLY)
endfunction()

function(velmorandi_string_definition target name text)
  velmorandi_cxx_string_literal(literal "${text}")
  target_compile_definitions(${target} PRIVATE "${name}=${literal}")
endfunction()
