# sealdesk_add_module(NAME SOURCES a.cpp ... [DEPS module ...]
#                      [PUBLIC_DEPS module ...] [LIBS lib ...])
# One module: one folder, one static library, one file-name prefix. The
# folder is the module's include path, and it is handed only to the module
# itself and to the targets that name the module in DEPS (or link it
# directly): headers are included by their bare names ("tcore_log.h"), and
# a module that includes a header of a module it does not depend on - a
# lower module reaching up, above all - fails to compile. DEPS are linked
# privately, so every module lists what it includes itself; PUBLIC_DEPS are
# modules whose headers this module's own headers include, so its users see
# them too. LIBS are third-party libraries (OpenSSL::Crypto, ...).
function(sealdesk_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS;LIBS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "module ${name}: no SOURCES")
  endif()
  foreach(src IN LISTS M_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "module ${name}: source ${src} does not exist in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS} ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY SEALDESK_MODULES ${name})
endfunction()

# The header folder of MODULE, for a target that uses its declarations
# without linking it (a driver built against an interface header).
function(sealdesk_use_headers target module)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

# Adds the module folders in LIST order (lowest layer first). Every listed
# folder must exist and have a CMakeLists.txt: a module that is listed but
# missing is a broken tree, not a piece still to come.
function(sealdesk_add_modules)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "module folder ${dir} is listed but has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Adds every child folder of DIR that has a CMakeLists.txt, in name order.
function(sealdesk_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# sealdesk_add_gtest(NAME SOURCES a.cpp b.cpp LIBS tcore ...)
# One GoogleTest binary; its cases are registered with ctest one by one.
# Every test runs with SEALDESK_HOME pointing at a fresh folder under the
# build tree's Testing/ directory, never at the real home, and without a
# display.
function(sealdesk_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The environment is a list, which the discovery script would split into
  # separate properties; set it from a ctest include of our own that runs
  # after the discovered tests are known (their names are in ${name}_TESTS).
  # No test reaches a real display: a server a test starts serves headless
  # (the desktop tests name a display of their own for the tray path).
  set(env "SEALDESK_TEST_TMP=${CMAKE_BINARY_DIR}/Testing/tmp" "SEALDESK_BIN=${CMAKE_BINARY_DIR}/bin"
      "SEALDESK_SOURCE=${CMAKE_SOURCE_DIR}" "DISPLAY=" "WAYLAND_DISPLAY=" ${T_ENV})
  set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${envfile}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
endfunction()
