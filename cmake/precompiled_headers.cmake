# Precompiled headers. The JSON library, GoogleTest and GoogleMock cost the
# compiler's front end seconds in every source that includes them (here, a
# source holding nothing but the JSON library and GoogleMock takes 5.5 s at
# -O2 -g, and 1.9 s with them precompiled). Each set is precompiled once a
# build, by a target of its own, and every target that includes it reuses
# that:
#
#   velmorandi_precompiled_headers(<target> JSON)   the JSON library
#   velmorandi_precompiled_headers(<target> TESTS)  the JSON library,
#                                                   GoogleTest and GoogleMock
#
# Targets whose sources mostly include neither set take none: loading a
# precompiled header costs more than reading the few headers they include.
#
# Only unity builds (CMAKE_UNITY_BUILD) use them, where they take a fifth off
# the sanitized build and a quarter off the fuzz build. A build that compiles
# every source alone keeps the headers as each source includes them: once
# they come first and precompiled, GCC 12 at -O1 and above reports false
# array bounds warnings in string concatenations of several tests, and that
# build must show every real warning. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# turns them off in a unity build too.

if(NOT CMAKE_UNITY_BUILD)
  function(velmorandi_precompiled_headers target set)
  endfunction()
  return()
endif()

set(_velmorandi_pch_source ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)

add_library(velmorandi_pch_json OBJECT ${_velmorandi_pch_source})
target_link_libraries(velmorandi_pch_json PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(velmorandi_pch_json PRIVATE <nlohmann/json.hpp>)

if(VELMORANDI_TESTS)
  add_library(velmorandi_pch_tests OBJECT ${_velmorandi_pch_source})
  target_link_libraries(velmorandi_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(velmorandi_pch_tests PRIVATE <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(velmorandi_precompiled_headers target set)
  if(set STREQUAL "JSON")
    target_precompile_headers(${target} REUSE_FROM velmorandi_pch_json)
  elseif(set STREQUAL "TESTS")
    target_precompile_headers(${target} REUSE_FROM velmorandi_pch_tests)
  else()
    message(FATAL_ERROR "velmorandi_precompiled_headers(${target} ${set}): JSON or TESTS")
  endif()
endfunction()
