# Warnings are errors in our own code only: third-party headers come in as SYSTEM.
add_library(vrix_avertissements INTERFACE)
target_compile_options(vrix_avertissements INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(vrix_avertissements INTERFACE -Wno-unused-command-line-argument)
endif()

if(VRIX_SANITIZE)
  # g++ 12 reports false maybe-uninitialized inside <regex> and <functional>
  # under the sanitizers; the plain build still checks it.
  target_compile_options(vrix_avertissements INTERFACE -Wno-maybe-uninitialized)
  # It also takes the release of Asio's coroutine frames for a mismatched
  # delete, in whichever file its inlining at -O1 lands; the plain build checks it.
  target_compile_options(vrix_avertissements INTERFACE -Wno-mismatched-new-delete)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VRIX_FUZZ)
  # Coverage for the whole library; the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# lld: the test executables are large, and their link is on the path of every change.
find_program(VRIX_LLD ld.lld)
if(VRIX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

