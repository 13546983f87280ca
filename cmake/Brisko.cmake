# Helpers shared by every module of the project.
#
# A module is one folder. brisko_library(NAME ...) builds every *.cpp of the folder (and of its
# linux/ backend folder) into a static library and every *_test.cpp beside them into the test
# binary NAME_test, registered with ctest.

set(BRISKO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 with optimisation reports overlapping copies inside std::string's operator+ that
# cannot happen (GCC bug 105329), which stops the Release build; newer compilers keep the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND BRISKO_WARNINGS -Wno-restrict)
  # g++ 12 with optimisation also takes the sized delete of a coroutine frame (Boost.Asio's
  # awaitable frames bring their own operator new and delete) for a mismatched pair.
  list(APPEND BRISKO_WARNINGS -Wno-mismatched-new-delete)
endif()

if(BRISKO_SANITIZE)
  # No vptr check: WebKit's JavaScript engine is built without RTTI and calls into the program's
  # copy of std::shared_ptr's code, where the check then misfires on every engine teardown.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test binaries that play to or record from the shared PulseAudio server's default devices, or
# that change or depend on what the shared X screen shows, must not overlap with each other:
# ctest runs the tests of each group one at a time (other tests still run beside them).
set(BRISKO_PULSE_TEST_MODULES
  brisko_platform_audio_devices brisko_platform_sound_player brisko_sound_effects
  brisko_capture_recording_audio brisko_audio brisko_audio_meter brisko_recorder brisko_media
  brisko_mp4_repair)
set(BRISKO_X11_TEST_MODULES
  brisko_platform_screen_capture brisko_platform_window_system brisko_platform_cursor
  brisko_screens brisko_cursor brisko_recorder brisko_windows brisko_loopback_capture
  brisko_screenshot
  brisko_recording_params brisko_platform_shell brisko_scheduler)

function(brisko_target_defaults target)
  target_compile_options(${target} PRIVATE ${BRISKO_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# brisko_library(NAME [PUBLIC deps...] [PRIVATE deps...] [TEST_DEPS deps...] [EXTRA_SOURCES files...])
function(brisko_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB _tests CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*_test.cpp)
  if(NOT _srcs AND NOT ARG_EXTRA_SOURCES)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  else()
    add_library(${name} STATIC ${_srcs} ${ARG_EXTRA_SOURCES})
    brisko_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  endif()
  if(BRISKO_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    brisko_target_defaults(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} brisko_testing
      GTest::gmock GTest::gtest_main)
    set(_locks)
    if(name IN_LIST BRISKO_PULSE_TEST_MODULES)
      list(APPEND _locks pulse_default_devices)
    endif()
    if(name IN_LIST BRISKO_X11_TEST_MODULES)
      list(APPEND _locks x11_screen)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 TEST_LIST ${name}_test_TESTS
      PROPERTIES TIMEOUT 600 ENVIRONMENT "BRISKO_BUILD_DIR=${PROJECT_BINARY_DIR}")
    brisko_test_locks(${name}_test ${_locks})
  endif()
endfunction()

# brisko_test_locks(TARGET locks...): the resource locks of every test that gtest_discover_tests
# found in TARGET (discovered with TEST_LIST TARGET_TESTS). The discovery script flattens a list
# given in its PROPERTIES, so a test under two locks would keep only the first: the locks are set
# by a script of our own that ctest includes after the discovered tests.
function(brisko_test_locks target)
  if(NOT ARGN)
    return()
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake)
  file(WRITE ${_file} "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# brisko_add_fuzz_target(NAME SOURCE [libs...]): the fuzz target fuzz_NAME (SOURCE defines
# LLVMFuzzerTestOneInput) built on the project's fuzzing driver, and the ctest test fuzz.NAME that
# starts from the seeds in fuzz/corpus/NAME (and the tokens of fuzz/dicts/NAME.dict, if there is
# one) and mutates them for BRISKO_FUZZ_SECONDS. Any finding fails the test; the input is saved
# under the build's fuzz/findings/ and printed.
set(BRISKO_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz test mutates its inputs")
function(brisko_add_fuzz_target name source)
  if(NOT BRISKO_TESTS)
    return()
  endif()
  add_executable(fuzz_${name} ${source})
  brisko_target_defaults(fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE brisko_fuzz_driver ${ARGN})
  set(_findings ${PROJECT_BINARY_DIR}/fuzz/findings/${name})
  file(MAKE_DIRECTORY ${_findings})
  set(_args -max_total_time=${BRISKO_FUZZ_SECONDS} -artifact_prefix=${_findings}/)
  set(_dict ${PROJECT_SOURCE_DIR}/fuzz/dicts/${name}.dict)
  if(EXISTS ${_dict})
    list(APPEND _args -dict=${_dict})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND fuzz_${name} ${_args} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600 LABELS fuzz
    ENVIRONMENT "BRISKO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
