# Small helpers shared by every folder's CMakeLists.txt. Each of them fails the
# configuration on a folder, a source list or a library name that is not there, so a
# misspelling stops the build at once instead of leaving a part of it out.

# Adds a folder of the tree; it must have a CMakeLists.txt.
function(quarvelline_add_folder dir)
  if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    message(FATAL_ERROR "Folder '${dir}' has no CMakeLists.txt")
  endif()
  add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_BINARY_DIR}/${dir}")
endfunction()

# Adds every subfolder of the current folder; each must have a CMakeLists.txt.
function(quarvelline_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(entry IN LISTS entries)
    if(NOT IS_DIRECTORY "${entry}")
      continue()
    endif()
    file(RELATIVE_PATH dir "${CMAKE_SOURCE_DIR}" "${entry}")
    quarvelline_add_folder("${dir}")
  endforeach()
endfunction()

# quarvelline_library(NAME <name> [SUBDIRS <folders...>] [DEPS <targets...>])
# Builds one static library from every .cpp file of the current folder and of the
# given subfolders. Headers are included as "<folder>/<file>.h" from src/.
function(quarvelline_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SUBDIRS" ${ARGN})
  set(globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBDIRS)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${sub}")
      message(FATAL_ERROR "${ARG_NAME}: no subfolder '${sub}' in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    message(FATAL_ERROR "${ARG_NAME}: no .cpp file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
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
  if(NOT all_tests)
    message(FATAL_ERROR "${ARG_NAME}: no *_test.cpp file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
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

# At the end of the configuration, every plain name a target of the tree links must be a
# target: otherwise CMake passes it to the linker as "-l<name>", and a misspelt library
# fails late or, when a system library happens to match, not at all. Names with "::" are
# checked by CMake itself (policy CMP0028); paths, flags and generator expressions pass.
function(_quarvelline_check_links)
  set(dirs "${CMAKE_SOURCE_DIR}")
  set(problems)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${target} ${property})
        if(NOT items)
          continue()
        endif()
        foreach(item IN LISTS items)
          if(TARGET "${item}" OR item MATCHES "::|^[-/]|[$<>]")
            continue()
          endif()
          list(APPEND problems "  ${target} links '${item}', which is not a target of this build")
        endforeach()
      endforeach()
    endforeach()
  endwhile()
  if(problems)
    list(JOIN problems "\n" text)
    message(FATAL_ERROR "Unknown libraries:\n${text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _quarvelline_check_links)
