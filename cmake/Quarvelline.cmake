# Small helpers shared by every folder's CMakeLists.txt.

# Adds a folder when it has a CMakeLists.txt, so folders can be built up one at a time.
function(quarvelline_add_folder dir)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_BINARY_DIR}/${dir}")
  endif()
endfunction()

# quarvelline_library(NAME <name> [DEPS <targets...>])
# Builds one static library from every .cpp file of the current folder and of the
# given subfolders. Headers are included as "<folder>/<file>.h" from src/.
function(quarvelline_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SUBDIRS" ${ARGN})
  set(globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()  # a folder still being started
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  _quarvelline_existing(deps ${ARG_DEPS})
  target_link_libraries(${ARG_NAME} PUBLIC ${deps})
endfunction()

# Our own libraries appear folder by folder; a dependency on one that does not exist yet
# is left out instead of failing the whole configuration.
function(_quarvelline_existing out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^quarvelline_" AND NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND result ${dep})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quarvelline_test(NAME <name> DEPS <targets...>)
# Builds the test executable <name> from every *_test.cpp of the current folder and
# registers its tests with ctest. Files named *_concurrency_test.cpp go into a second
# executable, <name>_concurrency, labelled "concurrency": those also run under
# ThreadSanitizer in scripts/test.
function(quarvelline_test)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB all_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB concurrency_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_concurrency_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_helpers.cpp")
  set(plain_tests ${all_tests})
  if(concurrency_tests)
    list(REMOVE_ITEM plain_tests ${concurrency_tests})
  endif()
  if(plain_tests)
    _quarvelline_test_executable(${ARG_NAME} "" "${plain_tests};${helpers}" "${ARG_DEPS}")
  endif()
  if(concurrency_tests)
    _quarvelline_test_executable(${ARG_NAME}_concurrency concurrency "${concurrency_tests};${helpers}" "${ARG_DEPS}")
  endif()
endfunction()

function(_quarvelline_test_executable name label sources deps)
  add_executable(${name} ${sources})
  _quarvelline_existing(deps ${deps})
  target_link_libraries(${name} PRIVATE ${deps} quarvelline_test_support)
  set(properties TIMEOUT 600)
  if(label)
    list(APPEND properties LABELS ${label})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
