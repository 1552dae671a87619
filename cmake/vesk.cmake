# Helpers shared by every module's CMakeLists.txt.

# The PE32 build's tests run under 32-bit wine in a 64-bit prefix of their own, made by the
# fixture test wine.prefix before any of them (tests/lib/wineprefix.sh).
set(VESK_WINE_TEST_ENV "")
set(VESK_WINE_FIXTURE "")
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND VESK_TESTS)
  set(VESK_WINE_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
  set(VESK_WINE_FIXTURE wineprefix)
  add_test(NAME wine.prefix COMMAND ${PROJECT_SOURCE_DIR}/tests/lib/wineprefix.sh ${CMAKE_BINARY_DIR}/wineprefix)
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 600)
endif()

# vesk_os_sources(<var> <stem>...): appends <stem>_posix.cpp or <stem>_windows.cpp,
# the file of the OS this build targets.
function(vesk_os_sources var)
  set(out ${${var}})
  foreach(stem IN LISTS ARGN)
    list(APPEND out ${stem}_${VESK_OS}.cpp)
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# The command unit-test binaries run through in a cross build: the build's emulator, inside a
# small wrapper (tests/lib/wine_run.py) under wine, which applies the harness's rule for runs
# wine lost (start the program once more, say so) and sets the run's wine environment.
set(VESK_UNIT_TEST_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(VESK_UNIT_TEST_EMULATOR ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/lib/wine_run.py)
  if(VESK_WINE_FIXTURE)
    list(APPEND VESK_UNIT_TEST_EMULATOR --prefix ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  list(APPEND VESK_UNIT_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# vesk_unit_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary whose cases CTest runs one by one, each a test of its own named
# unit.<name>.<Suite>.<Case>, so that a failure names its case. The cases are listed when
# CTest starts (the binary's --gtest_list_tests, through the emulator in a cross build).
include(GoogleTest)
function(vesk_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VESK_TESTS)
    return()
  endif()
  add_executable(${name}_test ${T_SOURCES})
  # The shipped build's narrowing checks are for the programs' code, not for test code.
  target_compile_options(${name}_test PRIVATE ${VESK_TEST_CODE_OPTIONS})
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} GTest::gtest_main GTest::gtest Threads::Threads)
  target_compile_definitions(${name}_test PRIVATE
    VESK_CORPUS_DIR="${VESK_CORPUS_DIR}"
    VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Run under qemu-i386's user-mode emulation (the 32-bit Linux build): tests may skip what
  # a named fault of it breaks (tests/emulator/).
  if(NOT WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-i386")
    target_compile_definitions(${name}_test PRIVATE VESK_QEMU_USER=1)
  endif()
  if(VESK_UNIT_TEST_EMULATOR)
    set_target_properties(${name}_test PROPERTIES CROSSCOMPILING_EMULATOR "${VESK_UNIT_TEST_EMULATOR}")
  endif()
  # The discovered tests' properties are written out as a flat list, so a property's value
  # holds no ';' here: one label (the preset filters match it), the wine environment set by
  # the wrapper.
  set(label unit)
  foreach(l IN LISTS T_LABELS)
    string(APPEND label "-${l}")
  endforeach()
  set(props LABELS ${label})
  if(VESK_WINE_FIXTURE)
    list(APPEND props FIXTURES_REQUIRED ${VESK_WINE_FIXTURE})
  endif()
  gtest_discover_tests(${name}_test
    TEST_PREFIX unit.${name}.
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES ${props})
endfunction()

# vesk_py_test(<name> <script> [LABELS ...] [TIMEOUT s])
# A black-box test of the built programs, written with Python's standard library.
function(vesk_py_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT VESK_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME bb.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
      --bin-dir ${CMAKE_BINARY_DIR}/bin
      --os ${VESK_OS}
      --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}"
      --corpus ${VESK_CORPUS_DIR})
  # A script whose tool or data is missing reports skipped with status 77 (tests/lib/harness.py).
  set_tests_properties(bb.${name} PROPERTIES LABELS "blackbox;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "WINEDEBUG=-all;PYTHONDONTWRITEBYTECODE=1;${VESK_WINE_TEST_ENV}"
    FIXTURES_REQUIRED "${VESK_WINE_FIXTURE}")
endfunction()

# vesk_fuzz_target(<name> SOURCES ... LIBS ... SEEDS <dir>)
# A fuzz target (LLVMFuzzerTestOneInput). With VESK_FUZZ it links libFuzzer; otherwise it
# links a small driver that replays the checked-in seeds, registered as fuzz.<name>.
function(vesk_fuzz_target name)
  cmake_parse_arguments(T "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VESK_TESTS OR WIN32)
    return()
  endif()
  if(VESK_FUZZ)
    add_executable(fuzz_${name} ${T_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${T_LIBS})
  if(VESK_FUZZ)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} -runs=0 ${T_SEEDS})
  else()
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${T_SEEDS})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz")
endfunction()

# vesk_module(<name> [LIBS ...] [TEST_LIBS ...] [TEST_LABELS ...])
# A static library of the *.cpp files of the current folder (each *_posix.cpp or
# *_windows.cpp only in the build for that OS), and one unit-test binary of its *_test.cpp
# files. A folder without sources beyond its tests gets an interface library.
function(vesk_module name)
  cmake_parse_arguments(M "" "" "LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(src)
  set(tests)
  foreach(f IN LISTS all)
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_test$")
      if(stem MATCHES "_(posix|windows)_test$" AND NOT stem MATCHES "_${VESK_OS}_test$")
        continue()
      endif()
      list(APPEND tests ${f})
    elseif(stem MATCHES "_(posix|windows)$" AND NOT stem MATCHES "_${VESK_OS}$")
      continue()
    elseif(stem MATCHES "^fuzz_")
      continue()
    else()
      list(APPEND src ${f})
    endif()
  endforeach()
  if(src)
    add_library(${name} STATIC ${src})
    target_link_libraries(${name} PUBLIC vesk_common ${M_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE vesk_common ${M_LIBS})
  endif()
  if(tests)
    vesk_unit_test(${name} SOURCES ${tests} LIBS ${name} ${M_TEST_LIBS} LABELS ${M_TEST_LABELS})
  endif()
endfunction()

# vesk_windows_program(<target> VERSION_HEADER <file> VERSION_MACRO <name> DESCRIPTION <text>)
# Windows builds: links into the program the application manifest (cmake/program.manifest)
# and a version resource whose FileVersion and ProductVersion are the program's own version
# text, read from the macro in the header the program prints it from (its digits, up to
# four, are the binary version fields). Nothing on other systems.
function(vesk_windows_program target)
  cmake_parse_arguments(P "" "VERSION_HEADER;VERSION_MACRO;DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  file(STRINGS ${P_VERSION_HEADER} line REGEX "^#define ${P_VERSION_MACRO} \"[^\"]*\"$")
  if(NOT line MATCHES "\"([^\"]*)\"")
    message(FATAL_ERROR "${P_VERSION_HEADER}: no #define ${P_VERSION_MACRO} \"<text>\"")
  endif()
  set(VESK_RC_VERSION ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "[0-9]+" numbers "${VESK_RC_VERSION}")
  list(APPEND numbers 0 0 0 0)
  list(SUBLIST numbers 0 4 numbers)
  list(JOIN numbers "," VESK_RC_NUMBERS)
  set(VESK_RC_NAME ${target})
  set(VESK_RC_DESCRIPTION ${P_DESCRIPTION})
  set(VESK_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/program.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${VESK_RC_MANIFEST})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${P_VERSION_HEADER})
  target_sources(${target} PRIVATE ${rc})
  if(VESK_LINK_MAP)
    # Which archive members went into the program: the release's bill of materials.
    target_link_options(${target} PRIVATE "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  endif()
endfunction()
