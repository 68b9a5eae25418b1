# Helpers shared by every package, test, benchmark and fuzz target.

# The flags of a sanitized or a fuzzing build (ZEL_SANITIZE, ZEL_BUILD_FUZZ; CMakePresets.json names
# the builds that set them), carried by one target that every library, test, benchmark and fuzz
# target of ours links, so that no option is set for the whole directory tree.
add_library(zelkova_build_flags INTERFACE)
add_library(zelkova::build_flags ALIAS zelkova_build_flags)
if(ZEL_SANITIZE)
  target_compile_options(zelkova_build_flags INTERFACE -fsanitize=${ZEL_SANITIZE}
                         -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(zelkova_build_flags INTERFACE -fsanitize=${ZEL_SANITIZE})
endif()
# clang 14 cannot compile Asio's coroutines with the function check that -fsanitize=undefined
# turns on (and libFuzzer builds with it too).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZEL_SANITIZE MATCHES "undefined" OR ZEL_BUILD_FUZZ))
  target_compile_options(zelkova_build_flags INTERFACE -fno-sanitize=function)
endif()
if(ZEL_BUILD_FUZZ)
  target_compile_options(zelkova_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# A Release build is hardened as Debian builds its packages (dpkg-buildflags): checked buffer
# functions and relocations resolved and made read-only at start.
target_compile_options(zelkova_build_flags INTERFACE $<$<CONFIG:Release>:-D_FORTIFY_SOURCE=2>)
target_link_options(zelkova_build_flags INTERFACE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)

# Warnings as errors on our own targets only.
function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# zel_library(<pkg> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Defines zelkova_<pkg> with the alias zelkova::<pkg>; <pkg> may contain "_" for nested packages
# (server_util for src/server/util). Headers are included as "<pkg path>/<file>.h" from src/.
function(zel_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target zelkova_${pkg})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} zelkova::build_flags
                          PRIVATE ${ARG_PRIVATE_DEPS})
    zel_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS} zelkova::build_flags)
  endif()
  add_library(zelkova::${pkg} ALIAS ${target})
endfunction()

# zel_test(<name> SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(zel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelkova::build_flags GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zel_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# zel_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary (not run by CTest).
function(zel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelkova::build_flags benchmark::benchmark
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
  zel_warnings(${name})
endfunction()

# zel_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with ZEL_BUILD_FUZZ (clang).
function(zel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelkova::build_flags)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  zel_warnings(${name})
endfunction()

# zel_optional_package(<switch> <package> <what> <install-deps purpose>): finds the package a part
# of the build needs, required when the switch is ON, and when it is AUTO sets the switch, as a
# normal variable over the cache entry, to whether the package was found.
macro(zel_optional_package switch package what purpose)
  if("${${switch}}" STREQUAL "AUTO")
    find_package(${package} QUIET)
    if(${package}_FOUND)
      set(${switch} ON)
      message(STATUS "${what}: on (${package} found)")
    else()
      set(${switch} OFF)
      message(STATUS "${what}: off (${package} is not installed: scripts/install-deps ${purpose})")
    endif()
  elseif(${switch})
    find_package(${package} REQUIRED)
  endif()
endmacro()
