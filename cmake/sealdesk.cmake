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
  # Under emulation (a cross build) programs run several times slower: the
  # time limits grow with them, and the test list is read when ctest runs
  # rather than after every link.
  set(discovery POST_BUILD)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${SEALDESK_EMULATOR_SLOWDOWN}")
    set(discovery PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${discovery}
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The environment is a list, which the discovery script would split into
  # separate properties; set it from a ctest include of our own that runs
  # after the discovered tests are known (their names are in ${name}_TESTS).
  # No test reaches a real display: a server a test starts serves headless
  # (the desktop tests name a display of their own for the tray path).
  set(env "SEALDESK_TEST_TMP=${CMAKE_BINARY_DIR}/Testing/tmp" "SEALDESK_BIN=${CMAKE_BINARY_DIR}/bin"
      "SEALDESK_SOURCE=${CMAKE_SOURCE_DIR}" "DISPLAY=" "WAYLAND_DISPLAY=" ${T_ENV})
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT)
    # The target's programs a test starts find their libraries in the
    # sysroot, and the target's Qt its plugins (the offscreen platform):
    # Qt looks for them at its build-time path, which the emulator does not
    # map into the sysroot.
    list(APPEND env "QEMU_LD_PREFIX=${CMAKE_SYSROOT}"
         "QT_PLUGIN_PATH=${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt6/plugins")
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    get_filename_component(emulator ${emulator} NAME)
    list(APPEND env "SEALDESK_EMULATOR=${emulator}")
  endif()
  set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${envfile}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
endfunction()

# SoftHSM2's Cryptoki module, in two roles. SEALDESK_SOFTHSM2_MODULE is the
# target's: the code under test loads it. SEALDESK_SOFTHSM2_TOOL_MODULE is
# the build machine's: pkcs11-tool loads it to make the test tokens. They
# are the same file in a native build; a cross build (arm64) has both, and
# the token files the one writes the other reads (same format on every
# 64-bit little-endian machine).
function(sealdesk_find_softhsm2)
  set(host_multiarch ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
  if(CMAKE_CROSSCOMPILING)
    set(target_paths /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/softhsm)
  else()
    set(target_paths /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/softhsm /usr/lib/softhsm /usr/lib/${host_multiarch}/softhsm
                     /usr/lib64/softhsm /usr/local/lib/softhsm)
  endif()
  # In a cross build the path is looked up in the target's sysroot.
  find_file(SEALDESK_SOFTHSM2_MODULE libsofthsm2.so PATHS ${target_paths} NO_DEFAULT_PATH)
  if(NOT SEALDESK_SOFTHSM2_MODULE)
    message(FATAL_ERROR "libsofthsm2.so not found: the PKCS#11 tests need SoftHSM2 (scripts/setup.sh installs it)")
  endif()
  if(CMAKE_CROSSCOMPILING)
    find_file(SEALDESK_SOFTHSM2_TOOL_MODULE libsofthsm2.so
      PATHS /usr/lib/${host_multiarch}/softhsm /usr/lib/softhsm NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    set(SEALDESK_SOFTHSM2_TOOL_MODULE ${SEALDESK_SOFTHSM2_MODULE} CACHE FILEPATH "" FORCE)
  endif()
  if(NOT SEALDESK_SOFTHSM2_TOOL_MODULE)
    message(FATAL_ERROR "the build machine's libsofthsm2.so not found (softhsm2)")
  endif()
endfunction()
