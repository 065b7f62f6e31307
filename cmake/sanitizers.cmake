# The sanitizer builds, chosen by VELMORANDI_SANITIZE:
#
#   OFF      none
#   ON       AddressSanitizer (with leak checking) and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
#
# Every library and executable is instrumented. After the whole tree is
# known, velmorandi_sanitizer_options() links platform/sanitizer_options.cpp
# into each executable, so that the programs carry their sanitizer settings
# even where they run with a clean environment (the simulated Mac).
set(VELMORANDI_SANITIZE OFF CACHE STRING
    "Sanitizers to build with: OFF, ON (address and undefined behaviour) or thread")
set_property(CACHE VELMORANDI_SANITIZE PROPERTY STRINGS OFF ON thread)

if(VELMORANDI_SANITIZE STREQUAL "thread")
  set(VELMORANDI_SANITIZER_FLAGS -fsanitize=thread)
elseif(VELMORANDI_SANITIZE)
  set(VELMORANDI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
else()
  set(VELMORANDI_SANITIZER_FLAGS)
endif()

if(VELMORANDI_SANITIZER_FLAGS)
  add_compile_options(${VELMORANDI_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${VELMORANDI_SANITIZER_FLAGS})
  add_library(velmorandi_sanitizer_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/../platform/sanitizer_options.cpp)
  # The runtimes ask for the settings before they are ready to see any
  # instrumented code run.
  target_compile_options(velmorandi_sanitizer_options PRIVATE -fno-sanitize=all)
endif()

# Lists the targets defined in <directory> and below it into <variable>.
function(_velmorandi_targets_below directory variable)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _velmorandi_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${variable} ${targets} PARENT_SCOPE)
endfunction()

# Links the sanitizer settings into every executable of the project; call
# once, at the end of the top-level list file.
function(velmorandi_sanitizer_options)
  if(NOT TARGET velmorandi_sanitizer_options)
    return()
  endif()
  _velmorandi_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:velmorandi_sanitizer_options>)
    endif()
  endforeach()
endfunction()
